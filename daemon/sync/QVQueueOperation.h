#pragma once
// The download and the removal of one item. Each does its work when it is made; the queue
// it is added to only holds it until it is started, and finishing it does nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/api/QVApiExecutor.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "daemon/sync/QVCacheItem.h"
#include "daemon/sync/QVCacheItemModel.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "daemon/sync/QVSyncSettings.h"
#include "platform/OperationQueue.h"

namespace qv {

// How far one download under way has come.
struct QVDownloadProgress {
    double fraction = 0;                     // received, 0 to 1
    std::optional<std::int64_t> listedSize;  // as the list gave it, when it gave a number
};

class QVQueueOperation : public Operation {
  public:
    // Points the item's path into the cache folder and starts its download. On the main
    // queue, when it ends, the file is placed under the name of the item's row and the
    // outcome written to that row and reported; without a row by then nothing is kept.
    // The transfer and the report go through `api`; the cache folder comes from `settings`.
    static std::shared_ptr<QVQueueOperation> initWithDownloadItem(
        std::shared_ptr<QVCacheItem> item, QVApiExecutor& api = QVApiExecutor::transport(),
        QVSyncSettings& settings = QVSyncSettings::real());
    // Deletes the item's file.
    static std::shared_ptr<QVQueueOperation> initWithRemoveItem(
        std::shared_ptr<QVCacheItem> item, QVApiExecutor& api = QVApiExecutor::transport(),
        QVSyncSettings& settings = QVSyncSettings::real());

    // Records the item's current status in its row, then reports it to the server; nothing
    // is reported when the row cannot be written.
    void updateItemStatus();

    // Whether a download of the item has been started and has not ended yet.
    static bool isDownloading(const std::string& itemId);
    // The downloads under way, by item identifier.
    static std::map<std::string, QVDownloadProgress> downloadsUnderWay();

    const std::shared_ptr<QVCacheItem>& item() const { return item_; }

  private:
    QVQueueOperation(std::shared_ptr<QVCacheItem> item, QVApiExecutor& api,
                     QVSyncSettings& settings);
    // The outcome step, on the main queue: the transfer's temporary file, or none when it
    // failed. Places the file under the row's name when the item still has its row.
    void downloadEnded(const std::optional<std::string>& temporaryPath);
    // Whether the received file has the size the list gives (or the list gave none).
    bool hasListedSize(const std::string& temporaryPath) const;

    std::shared_ptr<QVCacheItem> item_;
    QVSyncSettings& settings_;
    QVCacheItemModel cacheItemModel_;
    QVLocalItemManager* localItemManager_ = nullptr;
    QVDirectoryHelper directoryHelper_;
};

}  // namespace qv
