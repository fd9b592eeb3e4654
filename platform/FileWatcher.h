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

}  // namespace qv
