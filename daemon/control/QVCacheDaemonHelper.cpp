#include "daemon/control/QVCacheDaemonHelper.h"

#include <cstdlib>

#include "daemon/control/ControlServer.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/status/QVCachedItemRows.h"
#include "daemon/status/QVServeStatistics.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "daemon/storage/QVVolume.h"
#include "daemon/sync/QVCacheItemManager.h"
#include "daemon/sync/QVCacheItemModel.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "daemon/sync/QVOperationQueues.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Scheduler.h"

namespace qv {

namespace {

void exitAfterReset() {
    Log::flush();
    // No static destructors: pool threads may still be running connections.
    std::_Exit(0);
}

VolumeInformation toVolumeInformation(const Dict& dict) {
    VolumeInformation info;
    for (const auto& [key, value] : dict) {
        if (value.isString()) {
            info[key] = value.string();
        } else if (value.isNumber()) {
            info[key] = value.doubleValue();
        } else {
            info[key] = std::monostate{};
        }
    }
    return info;
}

}  // namespace

std::shared_ptr<QVCacheDaemonHelper> QVCacheDaemonHelper::init(Terminate terminate,
                                                               StartCycle startCycle) {
    if (!startCycle) startCycle = [] { QVCacheItemManager().compareItems(); };
    return std::shared_ptr<QVCacheDaemonHelper>(new QVCacheDaemonHelper(
        terminate ? std::move(terminate) : Terminate(exitAfterReset), std::move(startCycle)));
}

QVCacheDaemonHelper::QVCacheDaemonHelper(Terminate terminate, StartCycle startCycle)
    : terminate_(std::move(terminate)),
      startCycle_(std::move(startCycle)),
      globalStatus_(QVGlobalStatus::sharedManager()) {}

void QVCacheDaemonHelper::run() {
    std::string warning;
    PeerPolicy policy = PeerPolicy::fromEnvironment(&warning);
    if (!warning.empty()) log("🚨 {}", warning);
    ControlServer server(shared_from_this(), policy);
    std::string error;
    if (!server.listen(Paths::controlSocket(), &error)) {
        log("🚨 Control socket not available: {}", error);
    }
    MainQueue::shared().run();
}

void QVCacheDaemonHelper::resync(std::function<void(bool)> reply) {
    // On the main queue, like every other cycle: an answer from the response cache arrives on
    // the calling thread, and the comparison must not run on this connection's thread.
    mainScheduler().post(startCycle_);
    reply(true);
}

void QVCacheDaemonHelper::reset(std::function<void(bool)> /*reply*/) {
    QVDirectoryHelper directoryHelper;
    QVUserDefaultsHelper& defaults = QVUserDefaultsHelper::sharedHelper();

    QVOperationQueues::sharedManager().downloadQueue().cancelAllOperations();
    // The process ends with the reset: the counts not yet written would be lost.
    QVServeStatistics::shared().flush();
    // A failure is logged by the helper; the reset goes on. A download that made its file
    // while the folder was being emptied leaves it not empty: one more pass takes that too.
    defaults.stopCreatingCacheFolder();
    const std::string cacheFolder = defaults.getQuorvaneCacheFolderPath();
    if (!directoryHelper.removeItem(cacheFolder) && directoryHelper.fileDoesExist(cacheFolder)) {
        directoryHelper.removeItem(cacheFolder);
    }

    // The management API is only ever called from the main queue, where its answers arrive.
    Terminate terminate = terminate_;
    mainScheduler().post([terminate] {
        QVCacheItemModel().resetWithBlock([terminate](bool /*ok*/) {
            // Whatever the outcome: a failure has been logged by the model.
            QVLocalItemManager::sharedManager().removeAllItemsWithCallback();
            QVUserDefaultsHelper::sharedHelper().resetUserDefaults();
            terminate();
        });
    });
    // The reply is never called: the client sees the connection close when the process ends.
}

void QVCacheDaemonHelper::reportStatus(std::function<void(std::int64_t)> reply) {
    reply(globalStatus_.reportStatus());
}

void QVCacheDaemonHelper::getVolumeInformation(std::function<void(VolumeInformation)> reply) {
    std::string path = QVUserDefaultsHelper::sharedHelper().getVolumePath();
    reply(toVolumeInformation(QVVolume::initWithPath(path).getVolumeInfoAsDict()));
}

void QVCacheDaemonHelper::listItems(std::function<void(CachedItemList)> reply) {
    reply(currentCachedItemRows());
}

}  // namespace qv
