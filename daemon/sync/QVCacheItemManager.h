#pragma once
// The synchronisation cycle.

#include <memory>
#include <vector>

#include "daemon/storage/QVDirectoryHelper.h"
#include "daemon/sync/QVCacheItem.h"

namespace qv {

class QVCacheItemManager {
  public:
    QVCacheItemManager();
    // Starts one cycle and returns without waiting; the comparison runs on the main queue.
    void compareItems();
    void addItemToQueue(const std::shared_ptr<QVCacheItem>& item, bool cache);

    // The comparison of one cycle: drops what the list no longer holds, fetches what is new
    // or not cached. Linear in the sizes of both lists.
    void compareWithLocalItems(const std::vector<std::shared_ptr<QVCacheItem>>& remoteItems);

  private:
    QVDirectoryHelper directoryHelper_;
};

}  // namespace qv
