#pragma once
// Observers by name; a posted notification reaches them on the posting thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/Value.h"

namespace qv {

// Posted after every write into the daemon's settings domain, by the daemon or from outside.
inline constexpr const char* kUserDefaultsDidChangeNotification =
    "NSUserDefaultsDidChangeNotification";

class NotificationCenter {
  public:
    using Observer = std::function<void(const std::string& name, const Value& userInfo)>;
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    Token addObserver(const std::string& name, Observer observer);
    void removeObserver(Token token);
    // Calls every observer of the name, in the order they were added, on this thread.
    void post(const std::string& name, const Value& userInfo = Value());

  private:
    std::mutex mutex_;
    std::map<Token, std::pair<std::string, Observer>> observers_;
    Token next_ = 1;
};

}  // namespace qv
