#include "daemon/sync/QVQueueOperation.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "daemon/status/QVMetrics.h"
#include "daemon/sync/QVSyncServices.h"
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

}  // namespace

QVQueueOperation::QVQueueOperation(std::shared_ptr<QVCacheItem> item) : item_(std::move(item)) {
    initModels();
}

void QVQueueOperation::initModels() {
    cacheItemModel_ = std::make_unique<QVCacheItemModel>();
    localItemManager_ = &QVLocalItemManager::sharedManager();
}

bool QVQueueOperation::isDownloading(const std::string& itemId) {
    return DownloadRegistry::shared().contains(itemId);
}

std::map<std::string, QVDownloadProgress> QVQueueOperation::downloadsUnderWay() {
    return DownloadRegistry::shared().snapshot();
}

std::shared_ptr<QVQueueOperation> QVQueueOperation::initWithDownloadItem(
    std::shared_ptr<QVCacheItem> item) {
    std::shared_ptr<QVQueueOperation> op(new QVQueueOperation(std::move(item)));
    auto& services = QVSyncServices::current();
    const auto fileName = op->item_->fileName();
    op->item_->setFilePath(services.getQuorvaneCacheFolderPath() + "/" + orNull(fileName));

    const std::string id = orNull(op->item_->itemId());
    std::optional<std::int64_t> listedSize;
    if (op->item_->itemSize && op->item_->itemSize->isNumber())
        listedSize = static_cast<std::int64_t>(op->item_->itemSize->doubleValue());
    DownloadRegistry::shared().begin(id, listedSize);
    // The blocks keep the operation, and with it the item, until the transfer has ended.
    services.downloadFileFromUrl(
        op->item_->URL.value_or(""), fileName.value_or(""),
        [id](float fraction) { DownloadRegistry::shared().progress(id, fraction); },
        [op, id](const std::string&) {
            DownloadRegistry::shared().end(id);
            QVMetrics::shared().countDownloadFinished();
            op->item_->status = kQVCacheItemSuccess;
            op->updateItemStatus();
        },
        [op, id](const QVError&) {
            DownloadRegistry::shared().end(id);
            QVMetrics::shared().countDownloadFailed();
            op->item_->status = kQVCacheItemFail;
            op->updateItemStatus();
        });
    return op;
}

std::shared_ptr<QVQueueOperation> QVQueueOperation::initWithRemoveItem(
    std::shared_ptr<QVCacheItem> item) {
    std::shared_ptr<QVQueueOperation> op(new QVQueueOperation(std::move(item)));
    const auto path = op->item_->filePath();
    // A row whose name is "", "." or ".." points at the cache folder or the volume itself:
    // removing that would take every cached file with it.
    if (!path || !namesOneEntry(*path) || !op->directoryHelper_.removeItem(*path)) {
        log("Failed to remove item from disk: {}", path.value_or(""));
    }
    return op;
}

void QVQueueOperation::updateItemStatus() {
    item_->updateDownloadSize();
    // The row is written before the server is told.
    const bool rowFound = localItemManager_->updateItemStatus(*item_);
    // The server dropped the item while its file was still arriving: a file without a row is
    // never served, so it would only take room in the cache.
    if (!rowFound && item_->status == kQVCacheItemSuccess) {
        if (const auto path = item_->filePath(); path && namesOneEntry(*path)) {
            log("Removing the file of an item that is no longer listed: {}", *path);
            directoryHelper_.removeItem(*path);
        }
    }
    const std::string fileName = orNull(item_->fileName());
    const std::string id = orNull(item_->itemId());
    const std::int64_t status = item_->status;
    cacheItemModel_->updateItemStatus(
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
