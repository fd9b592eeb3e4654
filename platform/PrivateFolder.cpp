/*
 * Makes missing parents with default permissions, then the folder itself with its final mode
 * passed to mkdir().
 */
#include "platform/PrivateFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace qv {

namespace fs = std::filesystem;

bool createPrivateFolder(const std::string& folder, std::error_code& ec) {
    fs::path path(folder);
    if (path.filename().empty()) path = path.parent_path();  // "…/Support/" names "…/Support"
    ec.clear();
    if (fs::is_directory(path, ec)) return true;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return false;
    }
    // EEXIST is let through, since another process may have just made the folder; the last check
    // still refuses a plain file.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return fs::is_directory(path, ec);
}

}  // namespace qv
