#pragma once
// The daemon's settings domain: a property-list file whose root dictionary holds
// the settings. Read fresh at each use; written read-modify-write under a sibling
// lock file and renamed into place. Every write by this process, and every change
// of the file from outside (once watching), posts kUserDefaultsDidChangeNotification.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace qv {

class SettingsDomain {
  public:
    explicit SettingsDomain(std::string path);
    ~SettingsDomain();

    // The domain at Paths::settingsDomainFile(), created on first use.
    static SettingsDomain& standard();

    const std::string& path() const;

    // The whole domain as it is now; a missing file is an empty domain; a damaged
    // one reads as empty and logs one line.
    Dict read() const;
    std::optional<Value> get(const std::string& key) const;
    // Whether the file is there but cannot be read as a domain just now.
    bool isDamaged() const;

    // Each answers whether the file was written; on success the change
    // notification is posted on the calling thread.
    bool set(const std::string& key, Value value);
    bool remove(const std::string& key);
    // Applies `change` to the current domain and writes the result, all under the lock.
    bool update(const std::function<void(Dict&)>& change);

    // Starts watching the file for changes made by other processes; a change posts
    // the notification on the main queue.
    void startWatching();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
