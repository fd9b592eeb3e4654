/*
 * Asks statvfs for the block counts behind a path and turns them into bytes; on failure `stats`
 * keeps its former values.
 */
#include "platform/FileSystemStats.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace qv {

bool fileSystemStats(const std::string& path, FileSystemStats& stats, std::string& error) {
    struct statvfs vfs {};
    int rc;
    do {
        rc = ::statvfs(path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    stats.freeBytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    stats.totalBytes = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
    return true;
}

}  // namespace qv
