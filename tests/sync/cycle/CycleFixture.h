#pragma once
// A daemon's synchronisation parts under a temporary root, with the main queue and the
// outside world in the test's hands.

#include <gtest/gtest.h>

#include <algorithm>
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
        db().removeAllItemsWithCallback();
        qv::QVGlobalStatus::sharedManager().reportStatus();
    }
    void TearDown() override {
        endOpenTransfers();
        qv::setMainScheduler(nullptr);
    }

    // Transfers left open fail now, so no block outlives its case and no item stays busy.
    void endOpenTransfers() {
        for (std::size_t i = 0; i < services.downloads.size(); ++i) {
            if (!services.downloads[i].ended) services.finishDownload(i, "", 500);
        }
        scheduler.runPending();
    }

    // A fresh start for the next case of a table: no transfers, rows, files or calls.
    void startCase() {
        endOpenTransfers();
        db().removeAllItemsWithCallback();
        std::filesystem::remove_all(cacheFolder());
        services.downloads.clear();
        services.calls.clear();
    }

    static qv::QVLocalItemManager& db() { return qv::QVLocalItemManager::sharedManager(); }

    // One cycle, run until its comparison is done.
    void runCycle() {
        qv::QVCacheItemManager(services, services).compareItems();
        scheduler.runPending();
    }

    static nlohmann::json item(const std::string& id, const std::string& url, int size = 4) {
        return {{"id", id}, {"url", url}, {"size", size}, {"lastModified", "2024-01-02 03:04:05"}};
    }
    void listItems(std::vector<nlohmann::json> items) {
        services.listAnswer = nlohmann::json{{"items", items}};
    }

    // A row as a finished download of item(id, ...) leaves it, with its file when `withFile`.
    void storeCached(const std::string& id, const std::string& name, std::int64_t status,
                     bool withFile) {
        auto row = qv::QVCacheItem::initWithDictionary(item(id, "https://cdn.example/" + name));
        row.setFileName(name);
        db().addItem(row);
        row.status = status;
        row.setFilePath(cacheFolder() + "/" + name);
        db().updateItemStatus(row);
        if (withFile) writeFile(cacheFolder() + "/" + name, "old!");
    }

    std::string cacheFolder() const { return dir / "Volume/CacheItems"; }

    // Ends the oldest transfer of `url` that is still open, and runs its outcome.
    void finishDownloadOf(const std::string& url, const std::string& body, int httpStatus = 200) {
        for (std::size_t i = 0; i < services.downloads.size(); ++i) {
            if (services.downloads[i].url == url && !services.downloads[i].ended) {
                services.finishDownload(i, body, httpStatus);
                scheduler.runPending();
                return;
            }
        }
        ADD_FAILURE() << "no open transfer of " << url;
    }

    // The reports sent so far, as "id=status percentage".
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& c : services.callsTo("caching/items/")) {
            const auto& p = c.parameters.value_or(qv::Dict{});
            out.push_back(c.endpoint.substr(std::string("caching/items/").size()) + "=" +
                          p.at("status").string() + " " + p.at("percentage").string());
        }
        return out;
    }

    // Every file in the cache folder, temporary ones too.
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(cacheFolder(), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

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
