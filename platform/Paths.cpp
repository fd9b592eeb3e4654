/*
 * Builds paths by appending to one process-wide root, which setRoot() keeps ending in a slash. The
 * root is read on each call, so a path taken before setRoot() still names the old one. The
 * resource folder does not depend on the root: it comes from the environment, the executable's
 * surroundings or a compiled-in fallback.
 */
#include "platform/Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace qv {

namespace fs = std::filesystem;

namespace {
std::string& rootStorage() {
    static std::string root = "/";
    return root;
}
}  // namespace

void Paths::setRoot(const std::string& root) {
    std::string r = root.empty() ? "/" : root;
    // "/srv/x" is stored as "/srv/x/", so under("/var/run") gives "/srv/x/var/run".
    if (r.back() != '/') r += '/';
    rootStorage() = r;
}

void Paths::setRootFromEnvironment() {
    const char* env = std::getenv("QV_ROOT");
    setRoot(env ? env : "");
}

const std::string& Paths::root() {
    return rootStorage();
}

std::string Paths::under(const std::string& relative) {
    std::string rel = relative;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    return root() + rel;
}

std::string Paths::settingsDomainFile() {
    return under("Library/Preferences/com.quorvane.cacheDaemon.plist");
}

std::string Paths::supportFolder() {
    return under("Library/Application Support/Quorvane Content Caching/");
}

std::string Paths::snapshotFile() {
    return supportFolder() + "QVUserDefaults.plist";
}
std::string Paths::databaseFile() {
    return supportFolder() + "QVCachingItems.db";
}
std::string Paths::controlSocket() {
    return under("var/run/com.quorvane.cacheDaemon.sock");
}

std::string Paths::resourceFolder() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("QV_RESOURCE_DIR"); env && *env) return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For /usr/bin/app this is /usr/share/quorvane-cache; it is taken only if it holds
        // Items.db.
        fs::path installed = exe.parent_path().parent_path() / "share" / "quorvane-cache";
        if (fs::exists(installed / "Items.db", ec)) return installed.string();
        // In the build tree the resources are built next to the build's top folder.
        for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path();
             p = p.parent_path()) {
            // For /b/daemon/app this tries /b/daemon/daemon/resources, then /b/daemon/resources.
            fs::path built = p / "daemon" / "resources";
            if (fs::exists(built / "Items.db", ec)) return built.string();
        }
    }
    return QV_BUILD_RESOURCE_DIR;
}

}  // namespace qv
