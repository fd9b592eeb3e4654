#include "daemon/sync/QVCacheItemManager.h"

#include "daemon/status/QVGlobalStatus.h"
#include "daemon/sync/QVCacheItemModel.h"
#include "daemon/sync/QVExcuteHelper.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "daemon/sync/QVOperationQueues.h"
#include "daemon/sync/QVQueueOperation.h"
#include "daemon/sync/QVSyncPlan.h"
#include "platform/Log.h"

namespace qv {

namespace {

constexpr std::int64_t kApiUnreachable = 5;
constexpr std::int64_t kVolumeUnusable = 7;

}  // namespace

QVCacheItemManager::QVCacheItemManager(QVApiExecutor& api, QVSyncSettings& settings,
                                       ListReceived listReceived)
    : api_(api), settings_(settings), listReceived_(std::move(listReceived)) {
    // The shared parts exist from the first manager on.
    QVLocalItemManager::sharedManager();
    QVOperationQueues::sharedManager();
    QVGlobalStatus::sharedManager();
}

// A cycle without a usable volume would download into a folder made in the wrong place and
// drop rows whose files are only out of reach.
bool QVCacheItemManager::volumeUsable() {
    if (!settings_.cacheVolumeProblem()) return true;
    QVGlobalStatus::sharedManager().setStatus(kVolumeUnusable);
    return false;
}

void QVCacheItemManager::compareItems() {
    QVCacheItemModel cacheItemModel(api_);
    if (!QVExcuteHelper(settings_).shouldExecute() || !volumeUsable()) return;
    // The comparison needs nothing of this manager, which may be gone when the list arrives.
    cacheItemModel.getAvailableItems(
        [&api = api_, &settings = settings_, listReceived = listReceived_](
            bool ok, std::vector<std::shared_ptr<QVCacheItem>> items) {
            if (!ok) {
                QVGlobalStatus::sharedManager().setStatus(kApiUnreachable);
                return;
            }
            if (listReceived) listReceived();
            QVCacheItemManager(api, settings).compareWithLocalItems(items);
        });
}

void QVCacheItemManager::compareWithLocalItems(
    const std::vector<std::shared_ptr<QVCacheItem>>& remoteItems) {
    using Kind = QVSyncDecision::Kind;
    // Asked again: the volume may have gone while the list was on its way.
    if (!volumeUsable()) return;
    auto& localItemManager = QVLocalItemManager::sharedManager();
    const auto plan =
        planSync(remoteItems, localItemManager.fetchLocalCacheList(),
                 localItemManager.fetchStoredVersions(), &QVQueueOperation::isDownloading,
                 [this](const std::string& path) { return directoryHelper_.fileDoesExist(path); });

    // The rows first, in one transaction for the whole list: a row per item to fetch (or
    // fetched already) before its download can end, none for the items no longer listed.
    std::vector<const QVCacheItem*> removedRows, addedRows;
    removedRows.reserve(plan.removals.size());
    for (const auto& removal : plan.removals) removedRows.push_back(removal.item.get());
    for (const auto& decision : plan.listed) {
        if (decision.kind != Kind::Relisted && decision.kind != Kind::Download) continue;
        decision.item->setFileName(decision.fileName);
        addedRows.push_back(decision.item.get());
    }
    localItemManager.changeRows(removedRows, addedRows);

    for (const auto& removal : plan.removals) {
        log("Adding item to the remove queue: {}", removal.item->description());
        addItemToQueue(removal.item, false);
    }
    for (const auto& decision : plan.listed) {
        const auto& item = decision.item;
        switch (decision.kind) {
            case Kind::Busy:
                log("Item is being downloaded: {}", item->description());
                break;
            case Kind::Relisted:
                log("Item is being downloaded: {}", item->description());
                break;
            case Kind::Cached:
                log("Item is already cached: {}", item->description());
                break;
            case Kind::Download:
                log("Adding item to download queue: {}", item->description());
                addItemToQueue(item, true);
                break;
            case Kind::Redownload:
                // No new row: the outcome is written to the row of the same identifier.
                item->setFileName(decision.fileName);
                log("Adding item to update/redownload queue: {}", item->description());
                addItemToQueue(item, true);
                break;
            case Kind::Remove:
                break;
        }
    }
}

void QVCacheItemManager::addItemToQueue(const std::shared_ptr<QVCacheItem>& item, bool cache) {
    auto& queues = QVOperationQueues::sharedManager();
    if (cache) {
        queues.downloadQueue().addOperation(
            QVQueueOperation::initWithDownloadItem(item, api_, settings_));
    } else {
        queues.removeQueue().addOperation(
            QVQueueOperation::initWithRemoveItem(item, api_, settings_));
    }
}

}  // namespace qv
