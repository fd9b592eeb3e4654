#pragma once
// A daemon's synchronisation parts under a temporary root, with the main queue and the
// outside world in the test's hands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/status/QVGlobalStatus.h"
#include "daemon/sync/QVCacheItemManager.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "platform/ManualScheduler.h"
#include "platform/Paths.h"
#include "tests/sync/FakeSyncServices.h"
#include "tests/sync/SyncTestSupport.h"

namespace qvtest {

// The root of the process's well-known paths, made once before any shared part exists.
inline const std::string& processRoot() {
    static auto* root = new TempDir();
    return root->path();
}

class CycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        useFixedTimeZone();
        qv::Paths::setRoot(processRoot());
        qv::setMainScheduler(&scheduler);
        qv::QVSyncServices::install(&services);
        db().removeAllItemsWithCallback();
        qv::QVGlobalStatus::sharedManager().reportStatus();
    }
    void TearDown() override {
        // Transfers left open end now, so no block outlives the fixture.
        for (std::size_t i = 0; i < services.downloads.size(); ++i) {
            if (!services.downloads[i].ended) services.finishDownload(i, "", 500);
        }
        scheduler.runPending();
        qv::QVSyncServices::install(nullptr);
        qv::setMainScheduler(nullptr);
    }

    static qv::QVLocalItemManager& db() { return qv::QVLocalItemManager::sharedManager(); }

    // One cycle, run until its comparison is done.
    void runCycle() {
        qv::QVCacheItemManager().compareItems();
        scheduler.runPending();
    }

    static nlohmann::json item(const std::string& id, const std::string& url, int size = 4) {
        return {{"id", id}, {"url", url}, {"size", size}, {"lastModified", "2024-01-02 03:04:05"}};
    }
    void listItems(std::vector<nlohmann::json> items) {
        services.listAnswer = nlohmann::json{{"items", items}};
    }

    // A row as a finished download leaves it, with its file when `withFile`.
    void storeCached(const std::string& id, const std::string& name, std::int64_t status,
                     bool withFile) {
        qv::QVCacheItem row;
        row.setItemId(id);
        row.setFileName(name);
        db().addItem(row);
        row.status = status;
        row.setFilePath(cacheFolder() + "/" + name);
        db().updateItemStatus(row);
        if (withFile) writeFile(cacheFolder() + "/" + name, "old!");
    }

    std::string cacheFolder() const { return dir / "Volume/CacheItems"; }

    std::vector<std::string> rowIds() {
        std::vector<std::string> out;
        for (auto& r : db().fetchLocalCacheList()) out.push_back(r->itemId().value_or("<none>"));
        return out;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir dir;
    qv::ManualScheduler scheduler;
    FakeSyncServices services{dir / "Volume/CacheItems"};
};

}  // namespace qvtest
