#include "daemon/account/QVCredentialStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace qv::account {

namespace {

bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

QVCredentialStore::QVCredentialStore(std::string folder) : folder_(std::move(folder)) {
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

QVCredentialStore QVCredentialStore::standard() {
    return QVCredentialStore(Paths::supportFolder() + "Credentials/");
}

std::string QVCredentialStore::pathFor(const std::string& name) const {
    return folder_ + name;
}

bool QVCredentialStore::prepareFolder() const {
    std::string folder = folder_.substr(0, folder_.size() - 1);
    std::error_code ec;
    // The support folder above it is private to the daemon as well.
    createPrivateFolder(std::filesystem::path(folder).parent_path().string(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log("🚨 Could not create the credential folder {}: {}", folder, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log("🚨 The credential folder {} is not a folder", folder);
        return false;
    }
    // A folder that others can enter would let them see the items; close it again.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        log("🚨 Could not restrict the credential folder {}: {}", folder, std::strerror(errno));
        return false;
    }
    return true;
}

bool QVCredentialStore::store(const std::string& name, const std::string& secret) {
    if (!validName(name)) {
        log("🚨 Refusing credential item name {}", name);
        return false;
    }
    if (!prepareFolder()) return false;
    std::string path = pathFor(name);
    std::string temporary = folder_ + "." + name + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());  // created with mode 0600
    if (fd < 0) {
        log("🚨 Could not write credential {}: {}", path, std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, secret) && ::fsync(fd) == 0;
    int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        log("🚨 Could not write credential {}: {}", path, std::strerror(error));
    }
    return ok;
}

std::optional<std::string> QVCredentialStore::read(const std::string& name, bool* failed) const {
    if (failed) *failed = false;
    if (!validName(name)) return std::nullopt;
    auto unreadable = [&] {
        if (failed) *failed = true;
        return std::nullopt;
    };
    // Without blocking, and only a regular file: a FIFO in its place would hold the caller.
    int fd = ::open(pathFor(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return unreadable();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return unreadable();
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return unreadable();
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool QVCredentialStore::remove(const std::string& name) {
    if (!validName(name)) return false;
    if (::unlink(pathFor(name).c_str()) == 0 || errno == ENOENT) return true;
    log("🚨 Could not remove credential {}: {}", pathFor(name), std::strerror(errno));
    return false;
}

}  // namespace qv::account
