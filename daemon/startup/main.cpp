// com.quorvane.cacheDaemon: wires the components together, in their start-up order, and
// hands the main thread to the main loop.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/api/CurlEngine.h"
#include "daemon/api/QVAPI.h"
#include "daemon/api/QVApiExecutor.h"
#include "daemon/control/QVCacheDaemonHelper.h"
#include "daemon/server/QVServer.h"
#include "daemon/startup/ProcessSignals.h"
#include "daemon/startup/QVConfiguration.h"
#include "daemon/startup/QVConfigurationChangeHelper.h"
#include "daemon/startup/QVDeployment.h"
#include "daemon/startup/QVFoundation.h"
#include "daemon/startup/QVServiceStatus.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/status/QVDeviceManager.h"
#include "daemon/status/QVGlobalStatus.h"
#include "daemon/status/QVMetrics.h"
#include "daemon/status/QVMetricsServer.h"
#include "daemon/status/QVNetworkHelper.h"
#include "daemon/status/QVServeStatistics.h"
#include "daemon/storage/QVVolume.h"
#include "daemon/sync/QVCacheItemManager.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "platform/DescriptorLimit.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NonDumpable.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/ServiceNotify.h"
#include "platform/SettingsDomain.h"

namespace {

// sysexits.h: EX_USAGE for a bad command line, EX_CONFIG for a deployment without identity.
constexpr int kExitUsage = 64;
constexpr int kExitConfig = 78;

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: com.quorvane.cacheDaemon [--root DIR]\n"
                 "       com.quorvane.cacheDaemon --help | --version\n"
                 "\n"
                 "The content-caching daemon of the Quorvane device-management service.\n"
                 "\n"
                 "  --root DIR   root folder of the well-known paths (default: QV_ROOT, else /)\n"
                 "  --help       show this text\n"
                 "  --version    show the version\n"
                 "\n"
                 "Environment:\n"
                 "  QV_API_BASE_URL    base URL of the management API (https, ending in /)\n"
                 "  QV_API_COMPANY_ID  company identifier\n"
                 "  QV_API_KEY         API key, or QV_API_KEY_FILE: a file that holds it\n"
                 "  QV_CA_FILE         PEM bundle to trust instead of the system store\n"
                 "  QV_INTERFACE       network interface of the check-in address\n"
                 "  QV_CONTROL_GROUP   group whose members may use the control socket\n"
                 "  QV_ROOT            root folder (see --root)\n");
}

int stop(int status) {
    qv::Log::flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The process holds the API key and the server token: no core file may keep them.
    if (std::string error; !qv::makeProcessNonDumpable(&error)) qv::log("🚨 {}", error);
    // Before any connection exists: device connections are written to with sendfile.
    qv::ignoreBrokenPipes();
    std::string root;
    bool rootGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("com.quorvane.cacheDaemon %s\n", QV_VERSION);
            return 0;
        }
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
            rootGiven = true;
        } else if (arg.rfind("--root=", 0) == 0) {
            root = arg.substr(7);
            rootGiven = true;
        } else {
            std::fprintf(stderr, "com.quorvane.cacheDaemon: unknown or incomplete argument: %s\n",
                         arg.c_str());
            printUsage(stderr);
            return kExitUsage;
        }
    }
    // Device connections are budgeted against this limit, with a reserve for the daemon's own
    // files and connections.
    qv::raiseDescriptorLimit();

    if (rootGiven) {
        qv::Paths::setRoot(root);
    } else {
        qv::Paths::setRootFromEnvironment();
    }

    // The API configuration, from the deployment's identity.
    qv::QVDeployment deployment = qv::QVDeployment::fromEnvironment();
    for (const auto& line : deployment.problems) qv::log("{}", line);
    auto configuration = qv::QVConfiguration::configurationWithBlock([&](qv::QVConfiguration& c) {
        c.apiCompanyId = deployment.companyId;
        c.apiKey = deployment.apiKey;
        if (deployment.baseUrl) c.baseUrl = *deployment.baseUrl;
        c.apiAppIdentifier = "caching";
        c.appName = "Quorvane";
        c.bundleId = "com.quorvane.cacheDaemon";
        c.apiVersion = "3";
    });
    // The base URL is settled before the configuration is stored: it never changes afterwards.
    // A missing identity is reported first, with the initialisation's own message.
    std::optional<std::string> badUrl;
    {
        std::string url = configuration->baseUrl;
        badUrl = qv::checkBaseUrl(url);
        if (!badUrl) configuration->baseUrl = url;
    }
    try {
        qv::QVFoundation::initializeWithConfiguration(configuration);
    } catch (const qv::InternalInconsistencyException& e) {
        qv::log(
            "*** Terminating app due to uncaught exception 'InternalInconsistencyException', "
            "reason: '{}'",
            e.what());
        return stop(kExitConfig);
    }
    if (badUrl) {
        qv::log("*** Terminating: the base URL of the management API \"{}\" is refused: {}",
                configuration->baseUrl, *badUrl);
        return stop(kExitConfig);
    }
    qv::log("com.quorvane.cacheDaemon {} starting under {}: {}", QV_VERSION, qv::Paths::root(),
            configuration->description());

    // Address watch: checks the local address every 5 s and checks in when it changes.
    // Lives for the process, as the target of its timer.
    auto* networkHelper = new qv::QVNetworkHelper();
    networkHelper->startIpAddressWatcher();

    // Settings store: created with its change handler; the domain file is watched so that
    // the deployment's writes reach the handler.
    qv::QVUserDefaultsHelper::sharedHelper();
    // The downloads' rate limit follows the setting at every change, for running transfers too.
    // Notifications come from whichever thread wrote the settings.
    auto applyRateLimit = [last = std::make_shared<std::atomic<std::int64_t>>(0)] {
        const std::int64_t limit = qv::QVUserDefaultsHelper::sharedHelper().getDownloadRateLimit();
        if (last->exchange(limit) == limit) return;
        qv::api::CurlEngine::shared().setDownloadRateLimit(limit);
        if (limit > 0) {
            qv::log("Downloads limited to {} bytes per second", limit);
        } else {
            qv::log("Downloads no longer limited");
        }
    };
    applyRateLimit();
    qv::NotificationCenter::defaultCenter().addObserver(
        qv::kUserDefaultsDidChangeNotification,
        [applyRateLimit](const std::string&, const qv::Value&) { applyRateLimit(); });
    qv::SettingsDomain::standard().startWatching();
    qv::log("Watching the settings domain {}", qv::SettingsDomain::standard().path());
    // A settings write cut short leaves its temporary file, which holds the token.
    if (int removed = qv::SettingsDomain::standard().removeTemporaryFiles(); removed > 0) {
        qv::log("Removed {} unfinished settings files beside {}", removed,
                qv::SettingsDomain::standard().path());
    }
    // Downloads and cache moves cut short by an earlier process leave their temporary files
    // on the volume; none can be in flight yet. Without a volume there is nothing to look in.
    // Not logged here: with caching off a missing volume is no fault, and the cycle says it.
    const auto& settings = qv::QVUserDefaultsHelper::sharedHelper();
    if (!qv::QVVolume::cacheVolumeProblem(settings.getVolumeSetting())) {
        const std::string volume = settings.getVolumePath();
        std::string folder = qv::QVUserDefaultsHelper::formatPathWithCacheFolder(volume);
        // The partial downloads of the items still listed (the rows) are continued later.
        std::set<std::string> listed;
        for (const auto& item : qv::QVLocalItemManager::sharedManager().fetchLocalCacheList()) {
            if (auto id = item->itemId()) listed.insert(*id);
        }
        if (int removed = qv::QVAPI::removeStaleDownloads(folder, listed); removed > 0) {
            qv::log("Removed {} unfinished download files from {}", removed, folder);
        }
        if (qv::QVConfigurationChangeHelper::removeUnfinishedMove(volume)) {
            qv::log("Removed the unfinished copy of an interrupted cache move from {}", volume);
        }
    }

    // Check-in: one now, then every hour.
    auto* deviceManager = new qv::QVDeviceManager();  // lives for the process, like its timer
    deviceManager->start();
    // Content server: listens on the configured port; a failure is logged and the daemon
    // runs on without it until the next rebuild.
    qv::QVServer::shared().startListener();
    // Serving counts written every few seconds; the metrics endpoint when "metricsPort" is set.
    qv::QVServeStatistics::shared().startFlushing();
    // systemd stops the daemon with SIGTERM: the pending counts are written first.
    qv::endOnTermination([] { qv::QVServeStatistics::shared().flush(); });
    qv::QVMetricsServer::shared().start();
    // Status timer: a check of the queues every 120 s.
    qv::QVGlobalStatus::sharedManager().startStatusTimer();
    // One synchronisation cycle at once, then one every 1800 s; the timer keeps its manager.
    // The metrics see each item list a cycle receives.
    auto cacheItemManager = std::make_shared<qv::QVCacheItemManager>(
        qv::QVApiExecutor::transport(), qv::QVSyncSettings::real(),
        [] { qv::QVMetrics::shared().countSyncSucceeded(std::chrono::system_clock::now()); });
    cacheItemManager->compareItems();
    qv::mainScheduler().scheduleRepeating(std::chrono::seconds(1800),
                                          [cacheItemManager] { cacheItemManager->compareItems(); });
    // Under systemd: ready once the main loop turns, then the watchdog and a status line.
    auto* serviceStatus = new qv::QVServiceStatus(  // lives for the process, like its timers
        qv::ServiceNotify::process(), qv::mainScheduler(), [] {
            // One count, not the rows: the line is refreshed on the main queue.
            const std::int64_t cached =
                qv::QVLocalItemManager::sharedManager().countItemsWithStatus(
                    qv::kQVCacheItemSuccess);
            return qv::QVServiceStatus::describe(qv::QVGlobalStatus::sharedManager().status(),
                                                 cached);
        });
    qv::mainScheduler().post([serviceStatus] { serviceStatus->ready(); });
    // Control service: listens on the control socket, then runs the main loop for good.
    // Its resyncs are cycles of the same manager, so the metrics see their lists too.
    qv::QVCacheDaemonHelper::init(nullptr, [cacheItemManager] {
        cacheItemManager->compareItems();
    })->run();
    return stop(0);
}
