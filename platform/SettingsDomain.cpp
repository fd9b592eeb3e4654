#include "platform/SettingsDomain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/FileWatcher.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Scheduler.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Which file is in place: another writer's rename gives a new inode, a write in place a
// new size or modification time.
struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
    return Stamp{true, st.st_dev, st.st_ino, st.st_size,
                 std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Stamp stampOfPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Stamp{};
    return stampOf(st);
}

// One reading of the file.
struct Snapshot {
    Stamp stamp;
    Dict domain;
    bool damaged = false;  // present but unreadable or not a dictionary
    std::int64_t readAtNs = 0;
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Settings are small; a file beyond this is not one we mean to hold in memory.
constexpr std::size_t kMaxDomainSize = 64u << 20;

// Answers 0, or the errno of the failure.
int readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxDomainSize) return EFBIG;
    }
}

bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

class LockFile {
  public:
    explicit LockFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool locked() const { return fd_ >= 0; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

constexpr std::int64_t kTrustAfterNs = 1000000000;

std::int64_t realtimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string timeTag() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

struct SettingsDomain::Impl {
    std::string path;
    std::string lockPath;

    std::mutex mutex;  // guards the two fields below
    Snapshot cache;    // the last reading, reused while the same file is in place
    bool cacheValid = false;
    Stamp lastSeen;  // the file as this process last read or wrote it, for the watcher

    std::unique_ptr<FileWatcher> watcher;

    Snapshot load() {
        Snapshot s;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return s;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return s;
            s.stamp = stampOf(st);
            return damaged(std::move(s), std::strerror(errno));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return s;
        }
        s.stamp = stampOf(st);
        s.mode = st.st_mode & 07777;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
        {
            std::lock_guard lock(mutex);
            // Another file written within the clock's granularity of this one could reuse its
            // inode, size and time; only a file that was already older is trusted.
            if (cacheValid && cache.stamp == s.stamp &&
                cache.stamp.mtimeNs + kTrustAfterNs < cache.readAtNs) {
                ::close(fd);
                return cache;
            }
        }
        std::string bytes;
        int readError = readAll(fd, bytes);
        ::close(fd);
        if (readError != 0) return damaged(std::move(s), std::strerror(readError));
        std::optional<Value> parsed = plist::parse(bytes);
        if (!parsed || !parsed->isDict()) {
            return damaged(std::move(s), "not a property list with a dictionary at its root");
        }
        s.domain = std::move(parsed->dict());
        remember(s);
        return s;
    }

    // A damaged file reads as empty; the line is logged once per version of the file.
    Snapshot damaged(Snapshot s, const std::string& why) {
        s.damaged = true;
        s.domain.clear();
        bool fresh;
        {
            std::lock_guard lock(mutex);
            fresh = !(cacheValid && cache.stamp == s.stamp && cache.damaged);
        }
        if (fresh) {
            qv::log("🚨 Settings domain {} cannot be read ({}); using empty settings", path, why);
        }
        remember(s);
        return s;
    }

    void remember(const Snapshot& s) {
        std::lock_guard lock(mutex);
        cache = s;
        cache.readAtNs = realtimeNs();
        cacheValid = true;
    }

    // Keeps a damaged file under a new name beside it before it is replaced. A hard link
    // keeps the settings in place until the rename; where links fail, the file is moved.
    bool keepDamaged() {
        std::string base = path + ".damaged-" + timeTag();
        for (int i = 0; i < 100; ++i) {
            std::string name = i == 0 ? base : base + "-" + std::to_string(i);
            if (::link(path.c_str(), name.c_str()) == 0) {
                qv::log("Settings domain {} was damaged; kept it as {}", path, name);
                return true;
            }
            if (errno == EEXIST) continue;
            // No hard links here (or not for this kind of entry): move it, never over an
            // earlier copy.
            struct stat taken {};
            if (::lstat(name.c_str(), &taken) == 0) continue;
            if (::rename(path.c_str(), name.c_str()) == 0) {
                qv::log("Settings domain {} was damaged; kept it as {}", path, name);
                return true;
            }
            break;
        }
        qv::log("🚨 Settings domain {}: cannot keep the damaged file: {}", path,
                std::strerror(errno));
        return false;
    }

    bool fail(const std::string& what, int err) {
        qv::log("🚨 Settings domain {}: {}: {}", path, what, std::strerror(err));
        return false;
    }

    bool write(const std::function<void(Dict&)>& change) {
        fs::path target(path);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        LockFile lock(lockPath);
        if (!lock.locked()) return fail("cannot lock " + lockPath, lock.error());

        // An outside writer that does not take the lock may replace the file while we work;
        // its version is then read again and our change applied to it.
        for (int attempt = 0; attempt < 50; ++attempt) {
            Snapshot current = load();
            Dict next = current.domain;
            change(next);
            std::string bytes = plist::toXml(Value(std::move(next)));

            std::string tmp =
                (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
            int fd = ::mkstemp(tmp.data());
            if (fd < 0) return fail("cannot create a temporary file", errno);
            // Keep the file's mode (and owner, where we may) across the replacement.
            ::fchmod(fd, current.stamp.exists ? current.mode : 0600);
            if (current.stamp.exists &&
                (current.uid != ::geteuid() || current.gid != ::getegid())) {
                (void)!::fchown(fd, current.uid, current.gid);
            }
            bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
            int err = errno;
            struct stat st {};
            if (ok) ok = ::fstat(fd, &st) == 0;
            if (::close(fd) != 0 && ok) {
                ok = false;
                err = errno;
            }
            if (!ok) {
                ::unlink(tmp.c_str());
                return fail("cannot write " + tmp, err);
            }

            if (!(stampOfPath(path) == current.stamp)) {
                ::unlink(tmp.c_str());
                continue;
            }
            if (current.damaged && !keepDamaged()) {
                ::unlink(tmp.c_str());
                return false;
            }
            // Rename keeps inode, size and modification time: the watcher can tell our
            // own replacement by this stamp.
            Stamp ours = stampOf(st);
            {
                std::lock_guard guard(mutex);
                lastSeen = ours;
            }
            if (::rename(tmp.c_str(), path.c_str()) != 0) {
                err = errno;
                ::unlink(tmp.c_str());
                return fail("cannot rename " + tmp + " into place", err);
            }
            Snapshot mine;
            mine.stamp = ours;
            mine.mode = st.st_mode & 07777;
            mine.uid = st.st_uid;
            mine.gid = st.st_gid;
            if (auto written = plist::parse(bytes); written && written->isDict()) {
                mine.domain = std::move(written->dict());
                remember(mine);
            }
            return true;
        }
        qv::log("🚨 Settings domain {}: gave up after repeated replacements by another writer",
                path);
        return false;
    }

    // Runs on the watcher's thread. Our own writes and repeated events for one version
    // of the file are ignored.
    void fileChanged() {
        Stamp now = stampOfPath(path);
        {
            std::lock_guard lock(mutex);
            if (now == lastSeen) return;
            lastSeen = now;
        }
        mainScheduler().post(
            [] { NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification); });
    }
};

SettingsDomain::SettingsDomain(std::string path) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(path);
    impl_->lockPath = impl_->path + ".lock";
    impl_->lastSeen = stampOfPath(impl_->path);
}

SettingsDomain::~SettingsDomain() {
    impl_->watcher.reset();
}

SettingsDomain& SettingsDomain::standard() {
    static auto* domain = new SettingsDomain(Paths::settingsDomainFile());  // lives for the process
    return *domain;
}

const std::string& SettingsDomain::path() const {
    return impl_->path;
}

Dict SettingsDomain::read() const {
    return impl_->load().domain;
}

bool SettingsDomain::isDamaged() const {
    return impl_->load().damaged;
}

std::optional<Value> SettingsDomain::get(const std::string& key) const {
    Snapshot s = impl_->load();
    auto it = s.domain.find(key);
    if (it == s.domain.end()) return std::nullopt;
    return it->second;
}

bool SettingsDomain::set(const std::string& key, Value value) {
    return update([&](Dict& d) { d[key] = value; });
}

bool SettingsDomain::remove(const std::string& key) {
    return update([&](Dict& d) { d.erase(key); });
}

bool SettingsDomain::update(const std::function<void(Dict&)>& change) {
    if (!impl_->write(change)) return false;
    // Posted after the lock is released, so an observer may write in its turn.
    NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification);
    return true;
}

void SettingsDomain::startWatching() {
    if (impl_->watcher) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->lastSeen = stampOfPath(impl_->path);
    }
    Impl* impl = impl_.get();
    impl_->watcher = FileWatcher::watch(impl_->path, [impl] { impl->fileChanged(); });
}

}  // namespace qv
