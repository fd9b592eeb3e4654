#include "daemon/startup/QVConfigurationChangeHelper.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "daemon/server/QVServer.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/status/QVGlobalStatus.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "daemon/storage/QVVolume.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "platform/File.h"
#include "platform/Log.h"
#include "platform/ServiceNotify.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr std::int64_t kStatusOldFolderMissing = 6;
constexpr std::int64_t kStatusNewVolumeMissing = 7;
constexpr std::int64_t kStatusNotEnoughSpace = 8;

constexpr unsigned kPrivateFolderMode = 0700;

// Each copied file is made here, beside its final place, and renamed only once complete.
constexpr const char* kPartialFolderName = ".CacheItems.partial";

std::mutex& handlerMutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& rebuildHandler() {
    static std::function<void()> handler;
    return handler;
}

// One row's file in a move: where it is now and where it goes on the new volume.
struct RowFile {
    std::string from;
    fs::path to;
};

bool isRegularFile(const fs::path& path, std::uintmax_t* size = nullptr) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    if (size) *size = fs::file_size(path, ec);
    return !ec;
}

// Whether the name stays inside the cache folder.
bool namesOneEntry(const std::optional<std::string>& name) {
    return name && !name->empty() && *name != "." && *name != ".." &&
           name->find('/') == std::string::npos;
}

// Copies the files through a partial folder beside the cache folder, on the same file
// system, and renames each into place once whole: a copy cut short (a kill) never leaves a
// half file where a row or a later move would take it for the item. Adds every file that
// arrived to `repoint`.
void copyInto(const std::vector<RowFile>& files, const fs::path& newFolder,
              std::map<std::string, std::string>& repoint) {
    if (files.empty()) return;
    const fs::path partial = newFolder.parent_path() / kPartialFolderName;
    QVDirectoryHelper directoryHelper;
    std::error_code ec;
    // What a move cut short left is never the cache: start afresh.
    fs::remove_all(partial, ec);
    for (const fs::path& folder : {partial, newFolder}) {
        if (directoryHelper.fileDoesExist(folder.string())) continue;
        if (!directoryHelper.createDirectory(folder.string())) return;
        directoryHelper.setPermissionsAttribute(folder.string(), kPrivateFolderMode);
    }
    for (const auto& file : files) {
        const fs::path part = partial / file.to.filename();
        ec.clear();
        if (fs::copy_file(file.from, part, fs::copy_options::overwrite_existing, ec)) {
            if (int error = moveFileIntoPlace(part.string(), file.to.string())) {
                ec.assign(error, std::generic_category());
            }
        }
        if (ec) {
            log("🚨 The cached file {} could not be copied to {}: {}", file.from, file.to.string(),
                ec.message());
            continue;
        }
        repoint[file.from] = file.to.string();
    }
    fs::remove_all(partial, ec);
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

bool QVConfigurationChangeHelper::removeUnfinishedMove(const std::string& volumePath) {
    const fs::path partial =
        fs::path(QVUserDefaultsHelper::formatPathWithCacheFolder(volumePath)).parent_path() /
        kPartialFolderName;
    std::error_code ec;
    return fs::remove_all(partial, ec) > 0;
}

void QVConfigurationChangeHelper::switchVolume(const std::optional<std::string>& newVolume) {
    auto& status = QVGlobalStatus::sharedManager();
    if (QVVolume::checkCacheVolume(newVolume)) {
        status.setStatus(kStatusNewVolumeMissing);
        return;
    }
    const fs::path newFolder = QVUserDefaultsHelper::formatPathWithCacheFolder(*newVolume);
    auto& items = QVLocalItemManager::sharedManager();

    // The old folder is where the rows' files are, whatever the settings said before: after a
    // mistyped volume, or a move cut short, the files are still where the rows point.
    std::vector<RowFile> toCopy;
    std::map<std::string, std::string> repoint;
    std::uintmax_t needed = 0;
    bool anyFound = false, anyLost = false;
    for (const auto& item : items.fetchLocalCacheList()) {
        const auto from = item->filePath();
        if (!from || !namesOneEntry(item->fileName())) continue;  // a download under way
        const fs::path to = newFolder / *item->fileName();
        if (repoint.count(*from)) continue;  // a second row of the same file
        if (fs::path(*from) == to) {         // in place already
            if (isRegularFile(to)) {
                anyFound = true;
            } else {
                anyLost = true;
            }
            continue;
        }
        std::uintmax_t fromSize = 0, toSize = 0;
        const bool here = isRegularFile(*from, &fromSize);
        const bool there = isRegularFile(to, &toSize);
        if (there && (!here || toSize == fromSize)) {
            // Already on the new volume (an earlier move, or the same folder): nothing to copy.
            repoint[*from] = to.string();
        } else if (here) {
            toCopy.push_back({*from, to});
            needed += fromSize;
        } else {
            anyLost = true;
            continue;
        }
        anyFound = true;
    }
    if (anyLost && !anyFound) {
        // No row's file is anywhere: the records describe nothing.
        status.setStatus(kStatusOldFolderMissing);
        items.removeAllItemsWithCallback(nullptr);
        return;
    }

    // The move needs room for what it copies, not for everything on the old disk.
    if (!toCopy.empty() &&
        !(QVVolume::initWithPath(*newVolume).availableSpace > static_cast<double>(needed))) {
        status.setStatus(kStatusNotEnoughSpace);
        return;
    }
    {
        // The copy holds the main queue for as long as the cache takes to copy: not a hang.
        WatchdogKeepAlive keepAlive;
        copyInto(toCopy, newFolder, repoint);
    }
    // Rows whose file could not be copied keep their path, and their file is served from
    // there; rows whose file is nowhere are fetched again by the next cycle.
    if (!repoint.empty()) items.updateItemPaths(repoint);
}

}  // namespace qv
