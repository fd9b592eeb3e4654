// The file watcher on Linux: inotify on the file's folder, so that a replacement by
// rename (a new inode) is seen as well as a write in place.
#if defined(__linux__)

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/FileWatcher.h"
#include "platform/Log.h"

namespace qv {

namespace {

constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatcher final : public FileWatcher {
  public:
    InotifyWatcher(int inotifyFd, int stopFd, std::string folder, std::string name,
                   std::function<void()> onChange)
        : inotify_(inotifyFd),
          stop_(stopFd),
          folder_(std::move(folder)),
          name_(std::move(name)),
          onChange_(std::move(onChange)) {
        watch_ = inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents);
        thread_ = std::thread([this] { loop(); });
    }

    ~InotifyWatcher() override {
        std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(inotify_);
        ::close(stop_);
    }

  private:
    void loop() {
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            // While the folder is gone, look for it again every second.
            int n = ::poll(fds, 2, watch_ < 0 ? 1000 : -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (fds[1].revents) return;
            if (watch_ < 0) {
                watch_ = inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents);
                if (watch_ >= 0) onChange_();
                continue;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t len = ::read(inotify_, buf, sizeof buf);
            if (len <= 0) continue;
            bool changed = false;
            for (char* p = buf; p < buf + len;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    // The folder itself went away: the file went with it.
                    if (ev->mask & IN_IGNORED) watch_ = -1;
                    changed = true;
                } else if (ev->mask & IN_Q_OVERFLOW) {
                    changed = true;
                } else if (ev->len > 0 && name_ == ev->name) {
                    changed = true;
                }
            }
            if (changed) onChange_();
        }
    }

    int inotify_;
    int stop_;
    int watch_ = -1;
    std::string folder_;
    std::string name_;
    std::function<void()> onChange_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatcher> FileWatcher::watch(const std::string& path,
                                                std::function<void()> onChange) {
    std::filesystem::path p(path);
    std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        qv::log("🚨 Cannot watch {}: inotify_init1: {}", path, std::strerror(errno));
        return nullptr;
    }
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        qv::log("🚨 Cannot watch {}: eventfd: {}", path, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyWatcher>(fd, stop, folder, p.filename().string(),
                                            std::move(onChange));
}

}  // namespace qv

#endif  // __linux__
