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

#include "platform/File.h"
#include "platform/FileWatcher.h"
#include "platform/Log.h"

namespace qv {

namespace {

// IN_CLOSE_WRITE comes when a writer closes the file, not at each write, and IN_MOVED_TO when a
// rename lands on a name. IN_ONLYDIR makes adding the watch fail if the path is not a folder.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One thread polls two descriptors: inotify for the folder's events, and an eventfd that the
// destructor writes to so that the loop ends.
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
        // Events are read in place through a cast pointer, so the buffer needs their alignment.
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
                // Whatever happened to the file while nothing was watched sent no event, so the
                // folder's return counts as a change.
                if (watch_ >= 0) onChange_();
                continue;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
            if (len <= 0) continue;
            bool changed = false;
            for (char* p = buf; p < buf + len;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // The name that follows the header has ev->len bytes, padding included: a 16-byte
                // header with len 16 moves p by 32.
                p += sizeof(inotify_event) + ev->len;
                // IN_IGNORED says that the kernel has dropped the watch, so it is what sets watch_
                // to -1 and starts the search for the folder.
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    // The folder itself went away: the file went with it.
                    if (ev->mask & IN_IGNORED) watch_ = -1;
                    changed = true;
                } else if (ev->mask & IN_Q_OVERFLOW) {
                    // The kernel's queue was full and events were lost; ours may have been among
                    // them, so a change is assumed.
                    changed = true;
                } else if (ev->len > 0 && name_ == ev->name) {
                    // The watch covers the whole folder, so events that carry another file's name
                    // are passed over.
                    changed = true;
                }
            }
            // One call for each buffer read, however many of its events matched.
            if (changed) onChange_();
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

}  // namespace

std::unique_ptr<FileWatcher> FileWatcher::watch(const std::string& path,
                                                std::function<void()> onChange) {
    std::filesystem::path p(path);
    // A bare file name has no parent part and is watched in the current folder.
    std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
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
    return std::make_unique<InotifyWatcher>(std::move(fd), std::move(stop), folder,
                                            p.filename().string(), std::move(onChange));
}

}  // namespace qv

#endif  // __linux__
