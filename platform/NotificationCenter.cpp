#include "platform/NotificationCenter.h"

#include <vector>

namespace qv {

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter();  // lives for the process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          Observer observer) {
    std::lock_guard lock(mutex_);
    Token t = next_++;
    observers_[t] = {name, std::move(observer)};
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const Value& userInfo) {
    std::vector<Observer> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& [t, entry] : observers_) {
            if (entry.first == name) targets.push_back(entry.second);
        }
    }
    // Called without the lock, so an observer may post or register in turn.
    for (auto& o : targets) o(name, userInfo);
}

}  // namespace qv
