/*
 * Each call hands its request to the executor and answers later through the block. The callbacks
 * hold the block but not the model, so a model on the stack may be gone before the answer arrives.
 */
#pragma once
// The management API's item calls: the list, an item's status, the reset.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/api/QVApiExecutor.h"
#include "daemon/sync/QVCacheItem.h"

namespace qv {

class QVCacheItemModel {
  public:
    using ListBlock = std::function<void(bool ok, std::vector<std::shared_ptr<QVCacheItem>> items)>;
    using BoolBlock = std::function<void(bool ok)>;

    explicit QVCacheItemModel(QVApiExecutor& api = QVApiExecutor::transport()) : api_(&api) {}

    void getAvailableItems(ListBlock block);
    void updateItemStatus(const std::string& itemId, const std::string& status, double progress,
                          BoolBlock block);
    void resetWithBlock(BoolBlock block);

  private:
    // Borrowed, not owned.
    QVApiExecutor* api_;
};

}  // namespace qv
