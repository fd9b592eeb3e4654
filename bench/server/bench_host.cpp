// Runs the content server as the daemon does (validation through the management API
// client, look-up through the item manager, the main queue on the main thread) with a set of
// cached items, for the benchmark script.
//
//   qv_content_bench_host --root DIR --port N [--local-validation] [--local-lookup] ID=PATH...
// --local-validation answers every token on the main queue without asking the API (the token
// is the media identifier): it shows what the server reaches without the API round trip.
// --local-lookup finds the items in the command line's list instead of through the item
// manager (whose look-up, from memory too, also logs and takes its lock): it shows what the
// manager's look-up costs.
// The API identity comes from QV_API_BASE_URL, QV_API_COMPANY_ID, QV_API_KEY (QV_CA_FILE).
// The connection budget and time-outs are the daemon's: from the descriptor limit (raised to
// the hard one, as the daemon does) and the QV_*_TIMEOUT variables.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/server/QVContentServer.h"
#include "daemon/server/QVServer.h"
#include "daemon/server/QVServerLimits.h"
#include "daemon/server/QVServerModel.h"
#include "daemon/startup/ProcessSignals.h"
#include "daemon/startup/QVFoundation.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "platform/DescriptorLimit.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/SettingsDomain.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    qv::ignoreBrokenPipes();
    std::string root;
    long port = 0;
    bool localValidation = false;
    bool localLookup = false;
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = std::stol(argv[++i]);
        } else if (a == "--local-lookup") {
            localLookup = true;
        } else if (a == "--local-validation") {
            localValidation = true;
        } else if (auto eq = a.find('='); eq != std::string::npos) {
            items.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        } else {
            std::fprintf(stderr, "usage: %s --root DIR --port N ID=PATH...\n", argv[0]);
            return 2;
        }
    }
    if (root.empty()) return 2;
    qv::raiseDescriptorLimit();
    qv::Paths::setRoot(root);
    qv::QVFoundation::initializeWithConfiguration(
        qv::QVConfiguration::configurationWithBlock([](qv::QVConfiguration& c) {
            c.appName = "Quorvane";
            c.bundleId = "com.quorvane.cacheDaemon";
            c.baseUrl = env("QV_API_BASE_URL");
            c.apiCompanyId = env("QV_API_COMPANY_ID");
            c.apiKey = env("QV_API_KEY");
        }));
    // As the daemon does: its settings are watched from the start, their folder made.
    qv::SettingsDomain::standard().startWatching();

    auto& db = qv::QVLocalItemManager::sharedManager();
    for (const auto& [id, path] : items) {
        qv::QVCacheItem item;
        item.setItemId(id);
        item.setFileName(path.substr(path.rfind('/') + 1));
        item.setFilePath(path);
        item.status = qv::kQVCacheItemSuccess;
        db.removeItem(item);
        db.addItem(item);
        db.updateItemStatus(item);
    }

    // Every connection of the benchmark comes from one address: that device may have as many
    // validations under way as it likes, where the daemon would hold it to a few.
    qv::QVServerModel model(qv::QVApiExecutor::transport(), {1u << 20, 1u << 20});
    qv::QVContentServerHooks hooks{
        [&model, localValidation](const std::string& device, const std::string& token,
                                  qv::QVServerModel::Block block) -> qv::QVServerModel::Pending {
            if (localValidation) {
                qv::mainScheduler().post([token, block] { block(true, true, token); });
                return {};
            }
            // As the daemon asks, within the device's bounds.
            return model.authenticateToken(device, token, std::move(block));
        },
        [&db, &items, localLookup](const std::string& mediaId) -> std::optional<qv::QVServedItem> {
            if (localLookup) {
                for (const auto& [id, path] : items)
                    if (id == mediaId) return qv::QVServedItem{path, id, qv::kQVCacheItemSuccess};
                return std::nullopt;
            }
            auto item = db.fetchItemWithId(mediaId);
            if (!item) return std::nullopt;
            return qv::QVServedItem{item->filePath(), item->fileName(), item->status};
        },
        [port] { return port; },
        {},
        {},
        {},
    };
    // Counted as the daemon counts, so that the figures include the counting's cost.
    qv::QVServer::countInSharedMetrics(hooks);
    hooks.api = &qv::api::ApiEngine::shared();
    const auto limits = qv::QVServerLimits::fromEnvironment();
    qv::QVContentServer server(hooks, 0, limits);
    if (!server.startListener()) {
        qv::Log::flush();
        return 1;
    }
    std::printf("listening %u, %zu connections\n", server.listeningPort(), limits.connections);
    std::fflush(stdout);
    qv::MainQueue::shared().run();
    return 0;
}
