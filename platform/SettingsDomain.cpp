#include "platform/SettingsDomain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AdaptiveMutex.h"
#include "platform/File.h"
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
    // Shared, never changed once read: a reading hands it out without copying the settings.
    std::shared_ptr<const Dict> domain = std::make_shared<const Dict>();
    // The file is there but could not be opened, read or parsed just now; `domain` then
    // holds the last settings read.
    bool failed = false;
    std::int64_t readAtNs = 0;
};

// The daemon's file holds the token: at most read-write for its owner and readable by its group.
constexpr mode_t kAllowedModeBits = 0640;

// A write that had to wait for the file is tried again this soon: a file caught half-written
// by a writer that truncates and writes in place is usually whole again by then.
constexpr std::chrono::seconds kRetryDelay{2};

// Settings are small; a file beyond this is not one we mean to hold in memory.
constexpr std::size_t kMaxDomainSize = 64u << 20;

class LockFile {
  public:
    explicit LockFile(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_) fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            error_ = errno;
            return;
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            fd_.reset();
            return;
        }
    }
    // Closing the descriptor releases the lock.
    bool locked() const { return fd_.valid(); }
    int error() const { return error_; }

  private:
    UniqueFd fd_;
    int error_ = 0;
};

// Another file written within the clock's granularity of a reading could reuse its inode,
// size and time; only a reading of a file that was already older is reused.
constexpr std::int64_t kTrustAfterNs = 1000000000;

bool stillValid(const Snapshot& reading, const Stamp& now) {
    return reading.stamp.exists && reading.stamp == now &&
           reading.stamp.mtimeNs + kTrustAfterNs < reading.readAtNs;
}

// Keys this process set (a value) or removed (none) that are not in the file yet, each with
// the number of its change: a write clears only the changes it wrote.
using KeyChanges = std::map<std::string, std::pair<std::optional<Value>, std::uint64_t>>;

void applyChanges(const KeyChanges& changes, Dict& domain) {
    for (const auto& [key, entry] : changes) {
        if (entry.first) {
            domain[key] = *entry.first;
        } else {
            domain.erase(key);
        }
    }
}

std::int64_t realtimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

struct SettingsDomain::Impl : std::enable_shared_from_this<Impl> {
    std::string path;
    std::string lockPath;

    AdaptiveMutex mutex;   // guards the fields below; every reading takes it
    Snapshot good;         // the last reading that succeeded (a missing file: an empty domain)
    Snapshot unparsable;   // the last file that did not parse, so that it is not parsed again
    bool failing = false;  // from a failed reading until one succeeds: one log line each way
    KeyChanges pending;
    std::uint64_t changes = 0;
    bool retryArmed = false;
    Stamp lastSeen;  // the file as this process last read or wrote it, for the watcher

    std::unique_ptr<FileWatcher> watcher;

    // Tells whether the file changed since `good` was read without a look at its path, which
    // every API call's reading of the token would otherwise cost. While the file's folder is
    // missing, it is looked for at most once a second.
    std::unique_ptr<FileChangeProbe> probe;
    // The probe in use, for the look without the lock. The last ones replaced stay (in
    // `retired`), so that a look begun just before a replacement never meets a freed probe.
    std::atomic<FileChangeProbe*> quickProbe{nullptr};
    std::vector<std::unique_ptr<FileChangeProbe>> retired;
    std::int64_t probeTriedNs = 0;
    std::uint64_t generation = 0;         // of the changes the probe has told of
    bool goodCurrent = false;             // `good` was read with no change told of since
    std::atomic<bool> anyPending{false};  // whether `pending` holds keys

    Snapshot load() {
        // Nothing waiting on the probe: whatever changed before was taken from it, under the
        // lock, with `goodCurrent` cleared. So the lock is held only to copy the reading.
        if (FileChangeProbe* p = quickProbe.load(std::memory_order_acquire); p && p->quiet()) {
            std::lock_guard lock(mutex);
            if (probe.get() == p && goodCurrent && !failing) return good;
        }
        std::uint64_t seen;
        {
            std::lock_guard lock(mutex);
            if (unchangedByProbe()) return good;
            seen = generation;
        }
        return read(seen);
    }

    // With the lock held.
    bool unchangedByProbe() {
        if (probe && probe->broken()) {
            quickProbe.store(nullptr, std::memory_order_release);
            retired.push_back(std::move(probe));
            // Probes are made at most once a second: no look lasts as long as eight of them.
            if (retired.size() > 8) retired.erase(retired.begin());
        }
        if (!probe) {
            goodCurrent = false;
            const std::int64_t now = realtimeNs();
            if (now - probeTriedNs < kTrustAfterNs) return false;
            probeTriedNs = now;
            probe = FileChangeProbe::open(path);
            quickProbe.store(probe.get(), std::memory_order_release);
            return false;
        }
        if (probe->changed()) {
            ++generation;
            goodCurrent = false;
        }
        return goodCurrent && !failing;
    }

    // The file as it is now. `seen`: the probe's generation before it was looked at, or none
    // for a reading that must look at the path whatever the probe says.
    Snapshot read(std::optional<std::uint64_t> seen) {
        // The target of a link lies where the probe does not look: read through one, the file
        // is looked at every time.
        struct stat link {};
        if (seen && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) seen.reset();
        struct stat st {};
        // Looked at before it is opened: a FIFO or a device at the path is never opened.
        if (::stat(path.c_str(), &st) != 0) {
            const int error = errno;
            if (error != ENOENT && error != ENOTDIR) return failed(std::strerror(error));
            {
                std::lock_guard lock(mutex);
                // Missing as it was the last time: the empty settings read then stand.
                if (!failing && !good.stamp.exists && good.domain->empty()) {
                    goodCurrent = probe && seen == generation;
                    return good;
                }
            }
            return succeeded(Snapshot{}, seen);
        }
        if (!S_ISREG(st.st_mode)) return failed("not a regular file");
        {
            // The file read last, unchanged: no need to open it again. Every setting read
            // during a fill comes here, several times for each download.
            std::lock_guard lock(mutex);
            if (stillValid(good, stampOf(st))) {
                goodCurrent = probe && seen == generation;
                return good;
            }
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR) return succeeded(Snapshot{}, seen);
            return failed(std::strerror(errno));
        }
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return failed(S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file");
        }
        Snapshot s;
        s.stamp = stampOf(st);
        {
            std::lock_guard lock(mutex);
            if (stillValid(good, s.stamp)) {
                goodCurrent = probe && seen == generation;
                return good;
            }
            if (stillValid(unparsable, s.stamp)) return failedLocked();
        }
        std::string bytes;
        int readError = readWhole(fd.get(), bytes, kMaxDomainSize);
        fd.reset();
        if (readError != 0) return failed(std::strerror(readError));
        std::optional<Value> parsed = plist::parse(bytes);
        if (!parsed || !parsed->isDict()) {
            {
                std::lock_guard lock(mutex);
                unparsable.stamp = s.stamp;
                unparsable.readAtNs = realtimeNs();
            }
            return failed("not a property list with a dictionary at its root");
        }
        s.domain = std::make_shared<const Dict>(std::move(parsed->dict()));
        return succeeded(std::move(s), seen);
    }

    Snapshot succeeded(Snapshot s, std::optional<std::uint64_t> seen) {
        bool recovered;
        {
            std::lock_guard lock(mutex);
            s.readAtNs = realtimeNs();
            good = s;
            // Set with the reading it describes: a slower reading of an older version that
            // lands later leaves it false.
            goodCurrent = probe && seen == generation;
            recovered = failing;
            failing = false;
        }
        if (recovered) qv::log("Settings domain {} can be read again", path);
        return s;
    }

    // A file that cannot be read just now (out of descriptors or memory, a permission, an
    // I/O error, half-written in place) is not taken for empty settings: the last settings
    // read stand in for it. Logged once until a reading succeeds.
    Snapshot failed(const std::string& why) {
        bool first;
        Snapshot s;
        {
            std::lock_guard lock(mutex);
            first = !failing;
            failing = true;
            goodCurrent = false;
            s = failedLocked();
        }
        if (first) {
            qv::log("🚨 Settings domain {} cannot be read ({}); keeping the last settings read",
                    path, why);
        }
        return s;
    }

    Snapshot failedLocked() const {
        Snapshot s;
        s.domain = good.domain;
        s.failed = true;
        return s;
    }

    void keep(const std::string& key, std::optional<Value> value) {
        std::lock_guard lock(mutex);
        pending[key] = {std::move(value), ++changes};
        anyPending.store(true, std::memory_order_release);
    }

    bool hasPending() {
        std::lock_guard lock(mutex);
        return !pending.empty();
    }

    Dict withPending(const Dict& read) {
        Dict domain = read;
        std::lock_guard lock(mutex);
        applyChanges(pending, domain);
        return domain;
    }

    // One setting, as withPending(load().domain) would have it, without copying the others.
    std::optional<Value> valueOf(const std::string& key) {
        const Snapshot s = load();
        // Keys wait only while the file cannot be written: the lock is rarely needed here.
        if (anyPending.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex);
            if (auto it = pending.find(key); it != pending.end()) return it->second.first;
        }
        auto it = s.domain->find(key);
        if (it == s.domain->end()) return std::nullopt;
        return it->second;
    }

    bool fail(const std::string& what, int err) {
        qv::log("🚨 Settings domain {}: {}: {}", path, what, std::strerror(err));
        return false;
    }

    // Tries the write again shortly while keys are waiting for a file that cannot be read.
    void retryLater() {
        {
            std::lock_guard lock(mutex);
            if (retryArmed || pending.empty()) return;
            retryArmed = true;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        mainScheduler().scheduleAfter(kRetryDelay, [weak] {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(self->mutex);
                    self->retryArmed = false;
                }
                self->flush();
            }
        });
    }

    // Writes the keys that are waiting; answers whether it wrote (and so notified).
    bool flush() {
        if (!hasPending() || !write([](Dict&) {})) return false;
        NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification);
        return true;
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
            // What is written over is looked at on disk, whatever the probe says.
            Snapshot current = read(std::nullopt);
            // Never written over: what could not be read would be lost. The keys set meanwhile
            // wait for a reading that succeeds.
            if (current.failed) {
                retryLater();
                return false;
            }
            KeyChanges written;
            {
                std::lock_guard guard(mutex);
                written = pending;
            }
            Dict next = *current.domain;
            applyChanges(written, next);
            change(next);
            std::string bytes = plist::toXml(Value(std::move(next)));

            // The mode and owner of the regular file in place carry over, within what a file
            // that holds the token may allow; a link is replaced as it is, whatever it points to.
            ReplaceOptions options;
            options.mode = 0600;
            options.modeRequired = false;
            options.keepFromRegularFile = kAllowedModeBits;
            Stamp ours;
            options.beforeRename = [&](const struct stat& st) {
                if (!(stampOfPath(path) == current.stamp)) return false;
                // Rename keeps inode, size and modification time: the watcher can tell our
                // own replacement by this stamp.
                ours = stampOf(st);
                std::lock_guard guard(mutex);
                lastSeen = ours;
                return true;
            };
            ReplaceResult result = replaceFileAtomically(path, bytes, options);
            switch (result.step) {
                case ReplaceResult::Step::Done:
                    break;
                case ReplaceResult::Step::Create:
                    return fail("cannot create a temporary file", result.error);
                case ReplaceResult::Step::Write:
                    return fail("cannot write " + result.temporaryPath, result.error);
                case ReplaceResult::Step::Abandoned:
                    continue;
                case ReplaceResult::Step::Rename:
                    return fail("cannot rename " + result.temporaryPath + " into place",
                                result.error);
            }
            std::lock_guard guard(mutex);
            for (const auto& [key, entry] : written) {
                auto it = pending.find(key);
                if (it != pending.end() && it->second.second == entry.second) pending.erase(it);
            }
            anyPending.store(!pending.empty(), std::memory_order_release);
            if (auto parsed = plist::parse(bytes); parsed && parsed->isDict()) {
                good = Snapshot{};
                good.stamp = ours;
                good.domain = std::make_shared<const Dict>(std::move(parsed->dict()));
                good.readAtNs = realtimeNs();
                goodCurrent = false;  // the next reading looks at what was renamed into place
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
        std::weak_ptr<Impl> weak = weak_from_this();
        mainScheduler().post([weak] {
            // Keys that waited for the file go in once it can be read again; that write
            // notifies in its turn.
            if (auto self = weak.lock(); self && self->flush()) return;
            NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification);
        });
    }
};

SettingsDomain::SettingsDomain(std::string path) : impl_(std::make_shared<Impl>()) {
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
    return impl_->withPending(*impl_->load().domain);
}

bool SettingsDomain::isDamaged() const {
    return impl_->load().failed;
}

std::optional<Value> SettingsDomain::get(const std::string& key) const {
    return impl_->valueOf(key);
}

bool SettingsDomain::set(const std::string& key, Value value) {
    impl_->keep(key, std::move(value));
    return update([](Dict&) {});
}

bool SettingsDomain::remove(const std::string& key) {
    impl_->keep(key, std::nullopt);
    return update([](Dict&) {});
}

bool SettingsDomain::update(const std::function<void(Dict&)>& change) {
    if (!impl_->write(change)) return false;
    // Posted after the lock is released, so an observer may write in its turn.
    NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification);
    return true;
}

int SettingsDomain::removeTemporaryFiles() {
    // Under the lock: a writer in another process that holds it may still be using its file.
    // A missing folder has none, and no lock file is made for it.
    fs::path target(impl_->path);
    std::error_code ec;
    if (!fs::is_directory(target.parent_path(), ec)) return 0;
    LockFile lock(impl_->lockPath);
    if (!lock.locked()) return 0;
    const std::string prefix = temporaryNamePrefix(impl_->path);
    const std::size_t nameLength = prefix.size() + kTemporaryNameRandomLength;
    int removed = 0;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code typeError;
        if (name.size() != nameLength || name.compare(0, prefix.size(), prefix) != 0 ||
            it->symlink_status(typeError).type() != fs::file_type::regular) {
            continue;
        }
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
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
