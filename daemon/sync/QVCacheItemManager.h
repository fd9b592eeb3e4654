#pragma once
// The synchronisation cycle.

#include <functional>
#include <memory>
#include <vector>

#include "daemon/api/QVApiExecutor.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "daemon/sync/QVCacheItem.h"
#include "daemon/sync/QVSyncSettings.h"

namespace qv {

class QVCacheItemManager {
  public:
    // Called on the main queue each time a cycle has received its item list.
    using ListReceived = std::function<void()>;

    // The cycle's calls, transfers and reports go through `api`; `settings` and `api`
    // outlive the cycles and transfers started here.
    explicit QVCacheItemManager(QVApiExecutor& api = QVApiExecutor::transport(),
                                QVSyncSettings& settings = QVSyncSettings::real(),
                                ListReceived listReceived = {});
    // Starts one cycle and returns without waiting; the comparison runs on the main queue.
    void compareItems();
    void addItemToQueue(const std::shared_ptr<QVCacheItem>& item, bool cache);

    // The comparison of one cycle: drops what the list no longer holds, fetches what is new
    // or not cached. Linear in the sizes of both lists.
    void compareWithLocalItems(const std::vector<std::shared_ptr<QVCacheItem>>& remoteItems);

  private:
    // A cycle without a usable volume does nothing but say so.
    bool volumeUsable();

    QVApiExecutor& api_;
    QVSyncSettings& settings_;
    ListReceived listReceived_;
    QVDirectoryHelper directoryHelper_;
};

}  // namespace qv
