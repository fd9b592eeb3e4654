// The file watcher on Linux: inotify on the file's folder, so that a replacement by
// rename (a new inode) is seen as well as a write in place.
#if defined(__linux__)

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/File.h"
#include "platform/FileWatcher.h"
#include "platform/Log.h"

namespace qv {

namespace {

// IN_CLOSE_WRITE comes when a writer closes the file, not at each write, and IN_MOVED_TO when a
// rename lands on a name. IN_ONLYDIR makes adding the watch fail if the path is not a folder.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What a buffer of events says of the file `name` in the watched folder.
struct Seen {
    bool changed = false;
    bool folderGone = false;  // the watch ended with it
    bool folderLeft = false;  // deleted or moved: the path no longer names the watched folder
};

Seen readEvents(const char* buf, ssize_t len, const std::string& name) {
    Seen seen;
    for (const char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The folder itself went away: the file went with it.
            if (ev->mask & IN_IGNORED) seen.folderGone = true;
            seen.folderLeft = true;
            seen.changed = true;
        } else if (ev->mask & IN_Q_OVERFLOW) {
            seen.changed = true;
        } else if (ev->len > 0 && name == ev->name) {
            seen.changed = true;
        }
    }
    return seen;
}

std::pair<std::string, std::string> folderAndName(const std::string& path) {
    std::filesystem::path p(path);
    return {p.parent_path().empty() ? "." : p.parent_path().string(), p.filename().string()};
}

class InotifyWatcher final : public FileWatcher {
  public:
    InotifyWatcher(UniqueFd inotifyFd, UniqueFd stopFd, std::string folder, std::string name,
                   std::function<void()> onChange)
        : inotify_(std::move(inotifyFd)),
          stop_(std::move(stopFd)),
          folder_(std::move(folder)),
          name_(std::move(name)),
          onChange_(std::move(onChange)) {
        // A failure leaves watch_ at -1, which the loop takes as a missing folder and retries.
        // This comes before the thread starts because watch_ has no lock and belongs to the loop
        // from then on.
        watch_ = inotify_add_watch(inotify_.get(), folder_.c_str(), kFolderEvents);
        thread_ = std::thread([this] { loop(); });
    }

    ~InotifyWatcher() override {
        // The count makes stop_ readable, which wakes poll even when it waits without a timeout.
        // The join then lets a running onChange_ finish before the members it uses are destroyed.
        std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

  private:
    void loop() {
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            // While the folder is gone, look for it again every second.
            int n = ::poll(fds, 2, watch_ < 0 ? 1000 : -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (fds[1].revents) return;
            if (watch_ < 0) {
                watch_ = inotify_add_watch(inotify_.get(), folder_.c_str(), kFolderEvents);
                if (watch_ >= 0) onChange_();
                continue;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
            if (len <= 0) continue;
            const Seen seen = readEvents(buf, len, name_);
            if (seen.folderGone) watch_ = -1;
            if (seen.changed) onChange_();
        }
    }

    UniqueFd inotify_;
    UniqueFd stop_;
    int watch_ = -1;
    std::string folder_;
    std::string name_;
    std::function<void()> onChange_;
    std::thread thread_;
};

// Every change of the folder's entries, and every write or change of mode in place: the
// kernel queues the event before the writer's call returns, so a read that finds none means
// nothing changed.
constexpr std::uint32_t kProbeEvents = kFolderEvents | IN_CREATE | IN_MODIFY | IN_ATTRIB;

class InotifyProbe final : public FileChangeProbe {
  public:
    InotifyProbe(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

    bool changed() override {
        if (broken_) return true;
        bool changed = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t len = ::read(fd_.get(), buf, sizeof buf);
            if (len < 0 && errno == EINTR) continue;
            if (len <= 0) break;  // EAGAIN: nothing more
            const Seen seen = readEvents(buf, len, name_);
            changed = changed || seen.changed;
            if (seen.folderLeft) broken_ = true;
        }
        return changed || broken_;
    }
    bool broken() const override { return broken_; }
    bool quiet() const override {
        int waiting = 0;
        return !broken_ && ::ioctl(fd_.get(), FIONREAD, &waiting) == 0 && waiting == 0;
    }

  private:
    UniqueFd fd_;
    std::string name_;
    std::atomic<bool> broken_{false};
};

}  // namespace

std::unique_ptr<FileChangeProbe> FileChangeProbe::open(const std::string& path) {
    const auto [folder, name] = folderAndName(path);
    UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd || inotify_add_watch(fd.get(), folder.c_str(), kProbeEvents) < 0) return nullptr;
    return std::make_unique<InotifyProbe>(std::move(fd), name);
}

std::unique_ptr<FileWatcher> FileWatcher::watch(const std::string& path,
                                                std::function<void()> onChange) {
    const auto [folder, name] = folderAndName(path);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) {
        qv::log("🚨 Cannot watch {}: inotify_init1: {}", path, std::strerror(errno));
        return nullptr;
    }
    UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) {
        qv::log("🚨 Cannot watch {}: eventfd: {}", path, std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<InotifyWatcher>(std::move(fd), std::move(stop), folder, name,
                                            std::move(onChange));
}

}  // namespace qv

#endif  // __linux__
