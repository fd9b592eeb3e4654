/*
 * Keeps each secret in a file named after its item. Names are checked before a path is built from
 * them, and a write first makes sure that the folder exists and is closed to others. Reading does
 * not prepare the folder; it tells a missing item from one that could not be read. The stored
 * folder path ends in a slash, which both the path building and the folder check rely on.
 */
#include "daemon/account/QVCredentialStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/File.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace qv::account {

namespace {

// A slash or ".." would lead out of the folder, and a NUL would cut the path short in the system
// calls: "a\0b" would open "a".
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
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
    // The slash has to go: with it, parent_path() would answer the folder itself, and lstat would
    // follow a symbolic link.
    std::string folder = folder_.substr(0, folder_.size() - 1);
    // The code is not examined; if the parent is still missing, mkdir below fails and that is
    // logged.
    std::error_code ec;
    // The support folder above it is private to the daemon as well.
    createPrivateFolder(std::filesystem::path(folder).parent_path().string(), ec);
    // EEXIST is the usual case after the first write, but it does not say what exists there, hence
    // the lstat below.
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
    // Readable by the daemon's user alone, or not written at all.
    ReplaceOptions options;
    options.mode = 0600;
    options.modeRequired = true;
    ReplaceResult result = replaceFileAtomically(path, secret, options);
    if (!result) log("🚨 Could not write credential {}: {}", path, std::strerror(result.error));
    return bool(result);
}

std::optional<std::string> QVCredentialStore::read(const std::string& name, bool* failed) const {
    // Cleared first, so an invalid or missing name reports plain absence whatever the caller's
    // variable held.
    if (failed) *failed = false;
    if (!validName(name)) return std::nullopt;
    auto unreadable = [&] {
        if (failed) *failed = true;
        return std::nullopt;
    };
    // Without blocking, and only a regular file: a FIFO in its place would hold the caller.
    UniqueFd fd(::open(pathFor(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Either the file or a folder on its path is not there. Other errors, such as EACCES or
        // the refusal of a symbolic link by O_NOFOLLOW, count as unreadable.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return unreadable();
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the check concerns the very file that is read
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable();
    std::string out;
    if (readWhole(fd.get(), out) != 0) return unreadable();
    // An empty file gives an empty string, not none.
    return out;
}

bool QVCredentialStore::remove(const std::string& name) {
    if (!validName(name)) return false;
    // An item already gone counts as removed, so the call can be repeated.
    if (::unlink(pathFor(name).c_str()) == 0 || errno == ENOENT) return true;
    log("🚨 Could not remove credential {}: {}", pathFor(name), std::strerror(errno));
    return false;
}

}  // namespace qv::account
