#pragma once
// The daemon's settings domain: a property-list file whose root dictionary holds
// the settings. Read fresh at each use; written read-modify-write under a sibling
// lock file and renamed into place. Every write by this process, and every change
// of the file from outside (once watching), posts kUserDefaultsDidChangeNotification.
//
// The file is the administrator's: one that cannot be opened, read or parsed just now is
// never written over. Reads then answer the last settings read, and keys set or removed
// meanwhile wait in memory; they are written, merged into the file, by the next write that
// can read it, by a retry on the main queue shortly after, or (once watching) when the
// file changes.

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

    // The whole domain as it is now, with the keys still waiting to be written; a missing
    // file is an empty domain; one that cannot be read gives the last settings read (one
    // log line until it can be read again).
    Dict read() const;
    std::optional<Value> get(const std::string& key) const;
    // Whether the file is there but cannot be read as a domain just now.
    bool isDamaged() const;

    // Each answers whether the file was written; on success the change notification is
    // posted on the calling thread. A key that could not be written waits (see above).
    bool set(const std::string& key, Value value);
    bool remove(const std::string& key);
    // Applies `change` to the current domain and writes the result, all under the lock;
    // nothing is kept when the file cannot be read.
    bool update(const std::function<void(Dict&)>& change);

    // Removes the temporary files that writes cut short left beside the file (they hold
    // the token); answers how many. For the start of the process.
    int removeTemporaryFiles();

    // Starts watching the file for changes made by other processes; a change posts
    // the notification on the main queue.
    void startWatching();

  private:
    struct Impl;
    // Shared only so that a retry queued on the main queue can tell that it is gone.
    std::shared_ptr<Impl> impl_;
};

}  // namespace qv
