#pragma once
// Watches one file for changes made by anyone: written, replaced by rename, created or
// deleted. The platform's mechanism (inotify on Linux) lives in its own source file.

#include <functional>
#include <memory>
#include <string>

namespace qv {

class FileWatcher {
  public:
    virtual ~FileWatcher() = default;

    // Starts watching `path` (its folder is created when missing). `onChange` runs on the
    // watcher's own thread, once per burst of events; it must not destroy the watcher.
    // Answers nullptr when the platform cannot watch the path; the reason is logged.
    static std::unique_ptr<FileWatcher> watch(const std::string& path,
                                              std::function<void()> onChange);
};

// Tells a reader at once, without waiting and without a look at the path, whether the file
// may have changed since it last asked: for a file read far more often than it changes.
// Any change made before changed() is called is seen by that call.
class FileChangeProbe {
  public:
    virtual ~FileChangeProbe() = default;

    // Watching from now on; nullptr when the platform cannot watch the file's folder (it is
    // missing, say). Not safe for concurrent use.
    static std::unique_ptr<FileChangeProbe> open(const std::string& path);

    // True when the file may have changed since the last call (or since the probe was made).
    virtual bool changed() = 0;
    // True when nothing has happened in the folder that changed() has not told of yet: a look
    // that takes nothing away, safe from any thread.
    virtual bool quiet() const = 0;
    // True once the probe can no longer tell (its folder went away): make another.
    virtual bool broken() const = 0;
};

}  // namespace qv
