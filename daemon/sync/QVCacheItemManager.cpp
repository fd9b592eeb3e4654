#include "daemon/sync/QVCacheItemManager.h"

#include <unordered_map>
#include <unordered_set>

#include "daemon/api/QVApiRequest.h"
#include "daemon/status/QVGlobalStatus.h"
#include "daemon/sync/QVCacheItemModel.h"
#include "daemon/sync/QVExcuteHelper.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "daemon/sync/QVOperationQueues.h"
#include "daemon/sync/QVQueueOperation.h"
#include "platform/Log.h"

namespace qv {

namespace {

constexpr std::int64_t kApiUnreachable = 5;

// File names in the cache folder and the item that holds each, so that two items whose
// URLs end in the same name never share a file.
class FileNames {
  public:
    void claim(const std::string& name, const std::string& id) { owners_.emplace(name, id); }

    // The listed name when it is free or already the item's own; otherwise the name with
    // the item's identifier in front, which no other item can produce.
    std::string nameFor(const std::string& name, const std::string& id) {
        if (isFreeFor(name, id)) return claimed(name, id);
        const std::string prefix = percentEncodePathSegment(id) + "-";
        std::string candidate = prefix + name;
        for (int n = 2; !isFreeFor(candidate, id); ++n) {
            candidate = prefix + std::to_string(n) + "-" + name;
        }
        return claimed(candidate, id);
    }

  private:
    bool isFreeFor(const std::string& name, const std::string& id) const {
        auto it = owners_.find(name);
        return it == owners_.end() || it->second == id;
    }
    std::string claimed(const std::string& name, const std::string& id) {
        claim(name, id);
        return name;
    }
    std::unordered_map<std::string, std::string> owners_;
};

}  // namespace

QVCacheItemManager::QVCacheItemManager() {
    // The shared parts exist from the first manager on.
    QVLocalItemManager::sharedManager();
    QVOperationQueues::sharedManager();
    QVGlobalStatus::sharedManager();
}

void QVCacheItemManager::compareItems() {
    QVCacheItemModel cacheItemModel;
    if (!QVExcuteHelper().shouldExecute()) return;
    // The comparison needs nothing of this manager, which may be gone when the list arrives.
    cacheItemModel.getAvailableItems([](bool ok, std::vector<std::shared_ptr<QVCacheItem>> items) {
        if (!ok) {
            QVGlobalStatus::sharedManager().setStatus(kApiUnreachable);
            return;
        }
        QVCacheItemManager().compareWithLocalItems(items);
    });
}

void QVCacheItemManager::compareWithLocalItems(
    const std::vector<std::shared_ptr<QVCacheItem>>& remoteItems) {
    auto& localItemManager = QVLocalItemManager::sharedManager();
    const auto localItems = localItemManager.fetchLocalCacheList();

    // Identifiers are matched whole: 1 and 12 are different items.
    std::unordered_set<std::string> remoteIds;
    remoteIds.reserve(remoteItems.size());
    for (const auto& remote : remoteItems) {
        if (auto id = remote->itemId()) remoteIds.insert(*id);
    }

    FileNames fileNames;
    for (const auto& local : localItems) {
        const auto id = local->itemId();
        if (id && remoteIds.count(*id)) {
            if (auto name = local->fileName()) fileNames.claim(*name, *id);
            continue;
        }
        localItemManager.removeItem(*local);
        log("Adding item to the remove queue: {}", local->description());
        addItemToQueue(local, false);
    }

    // The first row of each identifier decides, as the first match would.
    std::unordered_map<std::string, std::shared_ptr<QVCacheItem>> firstLocal;
    firstLocal.reserve(localItems.size());
    for (const auto& local : localItems) {
        if (auto id = local->itemId()) firstLocal.emplace(*id, local);
    }

    for (const auto& remote : remoteItems) {
        const std::string id = remote->itemId().value_or("(null)");
        // A later cycle leaves a running transfer alone instead of fetching the file twice.
        if (QVQueueOperation::isDownloading(id)) {
            log("Item is being downloaded: {}", remote->description());
            continue;
        }
        auto match = firstLocal.find(id);
        if (match == firstLocal.end()) {
            if (auto name = remote->fileName()) remote->setFileName(fileNames.nameFor(*name, id));
            localItemManager.addItem(*remote);
            log("Adding item to download queue: {}", remote->description());
            addItemToQueue(remote, true);
            // A second entry of the same identifier in this list finds this row.
            firstLocal.emplace(id, remote);
            continue;
        }
        const auto& local = match->second;
        const auto path = local->filePath();
        if (local->status == kQVCacheItemSuccess && path && directoryHelper_.fileDoesExist(*path)) {
            log("Item is already cached: {}", local->description());
            continue;
        }
        // The row keeps its file name, which the re-pointing of paths on a volume move uses.
        if (auto name = local->fileName()) {
            remote->setFileName(*name);
        } else if (auto listed = remote->fileName()) {
            remote->setFileName(fileNames.nameFor(*listed, id));
        }
        log("Adding item to update/redownload queue: {}", remote->description());
        addItemToQueue(remote, true);
    }
}

void QVCacheItemManager::addItemToQueue(const std::shared_ptr<QVCacheItem>& item, bool cache) {
    auto& queues = QVOperationQueues::sharedManager();
    if (cache) {
        queues.downloadQueue().addOperation(QVQueueOperation::initWithDownloadItem(item));
    } else {
        queues.removeQueue().addOperation(QVQueueOperation::initWithRemoveItem(item));
    }
}

}  // namespace qv
