#pragma once
// The synchronisation cycle.

#include <memory>

#include "daemon/storage/QVDirectoryHelper.h"
#include "daemon/sync/QVCacheItem.h"

namespace qv {

class QVCacheItemManager {
  public:
    QVCacheItemManager();
    // Starts one cycle and returns without waiting; the comparison runs on the main queue.
    void compareItems();
    void addItemToQueue(const std::shared_ptr<QVCacheItem>& item, bool cache);

  private:
    QVDirectoryHelper directoryHelper_;
};

}  // namespace qv
