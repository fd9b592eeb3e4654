#include "daemon/storage/QVDirectoryHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/FileSystemStats.h"
#include "platform/Log.h"
#include "platform/Plist.h"
#include "platform/PrivateFolder.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string errnoText() {
    return std::strerror(errno);
}

}  // namespace

bool QVDirectoryHelper::createDirectory(const std::string& path) const {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An existing folder counts as created; anything else in the way does not.
    if (!ec && fs::is_directory(path, ec)) return true;
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    qv::log("🚨 Error:Failed to create directory \"{}\". Error: {}", path, ec.message());
    return false;
}

bool QVDirectoryHelper::writeToFile(const std::string& folder, const std::string& fullPath,
                                    const Value& data) const {
    std::error_code ec;
    // Existence only, as the file manager asks: a file in the folder's place fails the write.
    if (!fs::exists(folder, ec)) {
        // Made 0700 at once: the mode set after the write would leave a moment open.
        if (!createPrivateFolder(folder, ec)) {
            qv::log("🚨 Error: Failed to create folder at {}", folder);
        }
    }
    bool written = plist::writeXmlFileAtomically(fullPath, data);
    if (written) {
        setPermissionsAttribute(folder, 0700);
    } else {
        qv::log("🚨 Error: Failed to write to {}", fullPath);
    }
    return written;
}

bool QVDirectoryHelper::fileDoesExist(const std::string& path) const {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool QVDirectoryHelper::canDeleteFile(const std::string& path) const {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
    fs::path parent = fs::path(path).parent_path();
    std::string folder = parent.empty() ? "." : parent.string();
    // Deleting means changing the folder that lists the entry.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return false;
    // In a sticky folder (like /tmp) only the owner of the entry or of the folder may delete it.
    uid_t me = ::geteuid();
    if ((dir.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && dir.st_uid != me) return false;
    return true;
}

double QVDirectoryHelper::getAvailableSpace(const std::string& path) const {
    if (!fileDoesExist(path)) return 0;
    FileSystemStats stats;
    std::string error;
    if (!fileSystemStats(path, stats, error)) {
        qv::log(
            "🚨 QV Error: Getting available space of file at {} resulted in the following error {}",
            path, error);
        return 0;
    }
    return stats.freeBytes;
}

double QVDirectoryHelper::getMaxSize(const std::string& path) const {
    if (!fileDoesExist(path)) return 0;
    FileSystemStats stats;
    std::string error;
    if (!fileSystemStats(path, stats, error)) {
        qv::log("🚨 QV Error: Getting max size of file at {} resulted in the following error {}",
                path, error);
        return 0;
    }
    return stats.totalBytes;
}

bool QVDirectoryHelper::removeItem(const std::string& path) const {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        std::string error = path.empty() ? "empty path" : errnoText();
        qv::log("🚨 QV Error: Deleting file at {} resulted in the following error {}", path, error);
        return false;
    }
    std::error_code ec;
    fs::remove_all(path, ec);  // a folder goes with its contents; a link, not its target
    if (ec) {
        qv::log("🚨 QV Error: Deleting file at {} resulted in the following error {}", path,
                ec.message());
        return false;
    }
    return true;
}

bool QVDirectoryHelper::setPermissionsAttribute(const std::string& path,
                                                unsigned permission) const {
    if (::chmod(path.c_str(), static_cast<mode_t>(permission & 07777)) != 0) {
        qv::log("🚨 QV Error: Changing permissions at {} resulted in the following error {}", path,
                errnoText());
        return false;
    }
    return true;
}

}  // namespace qv
