#pragma once
// What the item database tests share: a database in a support folder that does not exist
// yet (as on a first start), with the main queue driven by hand, and an item to write.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/sync/QVCacheItem.h"
#include "platform/ManualScheduler.h"
#include "tests/sync/SyncTestSupport.h"

namespace qvtest {

class ItemDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override { qv::setMainScheduler(&scheduler); }
    void TearDown() override { qv::setMainScheduler(nullptr); }

    std::string dbPath() const { return dir / "support/QVCachingItems.db"; }

    qv::ManualScheduler scheduler;
    TempDir dir;
};

inline std::shared_ptr<qv::QVCacheItem> makeItem(const std::string& id,
                                                 std::optional<std::string> fileName) {
    auto item = std::make_shared<qv::QVCacheItem>();
    item->setItemId(id);
    item->setFileName(std::move(fileName));
    item->setLastModified(qv::Date{1500.5});
    return item;
}

}  // namespace qvtest
