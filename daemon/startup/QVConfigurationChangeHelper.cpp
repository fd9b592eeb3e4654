#include "daemon/startup/QVConfigurationChangeHelper.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "daemon/server/QVServer.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/status/QVGlobalStatus.h"
#include "daemon/storage/QVVolume.h"
#include "daemon/sync/QVLocalItemManager.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr std::int64_t kStatusOldFolderMissing = 6;
constexpr std::int64_t kStatusNewVolumeMissing = 7;
constexpr std::int64_t kStatusNotEnoughSpace = 8;

// The copy is made here, beside its final place, and renamed only once complete.
constexpr const char* kPartialFolderName = ".CacheItems.partial";

std::mutex& handlerMutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& rebuildHandler() {
    static std::function<void()> handler;
    return handler;
}

// Renames a folder into a place that must not exist yet: a folder that appeared there in
// the meantime is never replaced.
bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#else
    std::error_code ec;
    if (fs::exists(to, ec) || ec) return false;
    fs::rename(from, to, ec);
    return !ec;
#endif
}

// Copies `from` with its content to `to` (which must not exist) through a partial folder
// on the target's own file system.
void copyCacheFolder(const fs::path& from, const fs::path& to) {
    const fs::path partial = to.parent_path() / kPartialFolderName;
    std::error_code ec;
    // A partial copy left by an interrupted move is never the cache: start afresh.
    fs::remove_all(partial, ec);
    ec.clear();
    fs::copy(from, partial, fs::copy_options::recursive, ec);
    if (ec || !renameWithoutReplacing(partial, to)) {
        fs::remove_all(partial, ec);
        return;
    }
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace, ec);
}

}  // namespace

void QVConfigurationChangeHelper::setRebuildServerHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex());
    rebuildHandler() = std::move(handler);
}

void QVConfigurationChangeHelper::rebuildServer() {
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = rebuildHandler();
    }
    if (handler)
        handler();
    else
        QVServer::shared().rebuildServer();
}

std::uintmax_t QVConfigurationChangeHelper::getFolderContentSize(const std::string& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        if (it->is_regular_file(entryEc)) {
            auto size = it->file_size(entryEc);
            if (!entryEc) total += size;
        }
    }
    return total;
}

void QVConfigurationChangeHelper::switchVolume(const std::string& oldCacheFolder,
                                               const std::string& newPath) {
    std::error_code ec;
    const bool oldExists = fs::exists(oldCacheFolder, ec);
    const bool newExists = fs::exists(newPath, ec);

    if (!newExists) {
        QVGlobalStatus::sharedManager().setStatus(kStatusNewVolumeMissing);
        return;
    }
    if (!oldExists) {
        QVGlobalStatus::sharedManager().setStatus(kStatusOldFolderMissing);
        QVLocalItemManager::sharedManager().removeAllItemsWithCallback(nullptr);
        return;
    }

    // The move needs room for what the cache holds, not for everything on the old disk.
    const QVVolume newVolume = QVVolume::initWithPath(newPath);
    const double needed = static_cast<double>(getFolderContentSize(oldCacheFolder));
    if (!(newVolume.availableSpace > needed)) {
        QVGlobalStatus::sharedManager().setStatus(kStatusNotEnoughSpace);
        return;
    }

    const fs::path newCacheFolder = QVUserDefaultsHelper::formatPathWithCacheFolder(newPath);
    if (!fs::exists(newCacheFolder, ec) && !ec) copyCacheFolder(oldCacheFolder, newCacheFolder);
    // As before, the copy's outcome does not stop the re-pointing: the next cycle fetches
    // again whatever is not found at its new path.
    QVLocalItemManager::sharedManager().updateLocalItemVolumeLocation();
}

}  // namespace qv
