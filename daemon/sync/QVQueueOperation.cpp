#include "daemon/sync/QVQueueOperation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "daemon/status/QVMetrics.h"
#include "platform/Log.h"

namespace qv {

namespace {

// Items whose download has started and not ended, by identifier, with the fraction received.
struct DownloadRegistry {
    struct Entry {
        int running = 0;
        QVDownloadProgress progress;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> running;

    static DownloadRegistry& shared() {
        static auto* registry = new DownloadRegistry();
        return *registry;
    }
    void begin(const std::string& id, std::optional<std::int64_t> listedSize) {
        std::lock_guard lock(mutex);
        auto& entry = running[id];
        ++entry.running;
        entry.progress = QVDownloadProgress{0, listedSize};
    }
    void progress(const std::string& id, double fraction) {
        std::lock_guard lock(mutex);
        auto it = running.find(id);
        // A transfer of unknown length reports a negative fraction: nothing to show.
        if (it != running.end() && fraction >= 0 && fraction <= 1)
            it->second.progress.fraction = fraction;
    }
    void end(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = running.find(id);
        if (it != running.end() && --it->second.running <= 0) running.erase(it);
    }
    bool contains(const std::string& id) {
        std::lock_guard lock(mutex);
        return running.count(id) != 0;
    }
    std::map<std::string, QVDownloadProgress> snapshot() {
        std::lock_guard lock(mutex);
        std::map<std::string, QVDownloadProgress> out;
        for (const auto& [id, entry] : running) out[id] = entry.progress;
        return out;
    }
};

std::string orNull(const std::optional<std::string>& s) {
    return s ? *s : "(null)";
}

// Whether the path's last component names an entry inside its folder.
bool namesOneEntry(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return !name.empty() && name != "." && name != "..";
}

// The listed size as a byte count, when the list gave one.
std::optional<std::int64_t> listedByteCount(const std::optional<Value>& size) {
    if (!size || !size->isNumber() || size->isBool()) return std::nullopt;
    const double d = size->doubleValue();
    if (!(d >= 0) || d != std::floor(d) || d > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

QVQueueOperation::QVQueueOperation(std::shared_ptr<QVCacheItem> item, QVApiExecutor& api,
                                   QVSyncSettings& settings)
    : item_(std::move(item)),
      settings_(settings),
      cacheItemModel_(api),
      localItemManager_(&QVLocalItemManager::sharedManager()) {}

bool QVQueueOperation::isDownloading(const std::string& itemId) {
    return DownloadRegistry::shared().contains(itemId);
}

std::map<std::string, QVDownloadProgress> QVQueueOperation::downloadsUnderWay() {
    return DownloadRegistry::shared().snapshot();
}

std::shared_ptr<QVQueueOperation> QVQueueOperation::initWithDownloadItem(
    std::shared_ptr<QVCacheItem> item, QVApiExecutor& api, QVSyncSettings& settings) {
    std::shared_ptr<QVQueueOperation> op(new QVQueueOperation(std::move(item), api, settings));
    const auto fileName = op->item_->fileName();
    op->item_->setFilePath(settings.getQuorvaneCacheFolderPath() + "/" + orNull(fileName));

    const std::string id = orNull(op->item_->itemId());
    DownloadRegistry::shared().begin(id, listedByteCount(op->item_->itemSize));
    // The blocks keep the operation, and with it the item, until the transfer has ended.
    api.downloadToTemporaryFile(
        op->item_->URL.value_or(""), fileName.value_or(""), op->item_->itemId().value_or(""),
        [id](float fraction) { DownloadRegistry::shared().progress(id, fraction); },
        [op](const std::string& temporaryPath) { op->downloadEnded(temporaryPath); },
        [op](const QVError&) { op->downloadEnded(std::nullopt); });
    return op;
}

void QVQueueOperation::downloadEnded(const std::optional<std::string>& temporaryPath) {
    const std::string id = orNull(item_->itemId());
    DownloadRegistry::shared().end(id);
    const auto discard = [&] {
        if (temporaryPath) ::unlink(temporaryPath->c_str());
    };
    // The outcome lands only in the item's own row, under the row's own file name: an item
    // dropped while its file was arriving must not replace the file of an item that has
    // taken its name since.
    const auto lookup = localItemManager_->lookUpItem(id);
    if (!lookup.ok) {
        discard();
        log("🚨 The download of item {}({}) is not recorded: the item database cannot be read",
            orNull(item_->fileName()), id);
        return;
    }
    if (!lookup.row) {
        discard();
        log("Discarding the download of an item that is no longer listed: {}",
            item_->description());
        return;
    }
    if (auto rowName = lookup.row->fileName()) item_->setFileName(rowName);
    const auto fileName = item_->fileName();
    const std::string destination = settings_.getQuorvaneCacheFolderPath() + "/" + orNull(fileName);
    item_->setFilePath(destination);

    bool placed = false;
    if (temporaryPath && fileName && QVAPI::isCacheFileName(*fileName) &&
        hasListedSize(*temporaryPath)) {
        placed = QVAPI::moveDownloadIntoPlace(*temporaryPath, destination);
    } else {
        discard();
    }
    if (placed) {
        QVMetrics::shared().countDownloadFinished();
    } else {
        QVMetrics::shared().countDownloadFailed();
    }
    item_->status = placed ? kQVCacheItemSuccess : kQVCacheItemFail;
    updateItemStatus();
}

bool QVQueueOperation::hasListedSize(const std::string& temporaryPath) const {
    const auto listed = listedByteCount(item_->itemSize);
    const auto received = fileSize(temporaryPath);
    // A body that ended early behind a short announced length, or another file, is not the
    // listed item: kept, it would count as cached for ever.
    if (!listed || received == listed) return true;
    log("🚨 The download of item {}({}) has {} bytes where the list gives {}",
        orNull(item_->fileName()), orNull(item_->itemId()), received.value_or(-1), *listed);
    return false;
}

std::shared_ptr<QVQueueOperation> QVQueueOperation::initWithRemoveItem(
    std::shared_ptr<QVCacheItem> item, QVApiExecutor& api, QVSyncSettings& settings) {
    std::shared_ptr<QVQueueOperation> op(new QVQueueOperation(std::move(item), api, settings));
    const auto path = op->item_->filePath();
    // A row whose name is "", "." or ".." points at the cache folder or the volume itself:
    // removing that would take every cached file with it.
    if (!path || !namesOneEntry(*path) || !op->directoryHelper_.removeItem(*path)) {
        log("Failed to remove item from disk: {}", path.value_or(""));
    }
    // A download of the item broken off earlier is of no use any more either; a running one
    // still writes its partial, and its end discards it.
    if (auto id = op->item_->itemId(); id && !isDownloading(*id)) {
        QVAPI::removePartialDownload(settings.getQuorvaneCacheFolderPath(), *id);
    }
    return op;
}

void QVQueueOperation::updateItemStatus() {
    item_->updateDownloadSize();
    const std::string fileName = orNull(item_->fileName());
    const std::string id = orNull(item_->itemId());
    // The row is written before the server is told, and the server hears only what the row
    // holds. A failed write keeps the file; the next cycle finds the row as it was.
    if (localItemManager_->updateItemStatus(*item_) != QVLocalItemManager::RowWrite::Written) {
        log("🚨 The outcome of item {}({}) could not be written to the item database; it is not "
            "reported",
            fileName, id);
        return;
    }
    const std::int64_t status = item_->status;
    cacheItemModel_.updateItemStatus(
        id, orNull(item_->getStatusString()), item_->getDownloadedPercent(),
        [fileName, id, status](bool ok) {
            if (ok) {
                log("Successfully updated status of remote item {}({}) to {}", fileName, id,
                    status);
            } else {
                log("Failed to update the status of remote item {}({})", fileName, id);
            }
        });
}

}  // namespace qv
