#include "daemon/server/QVServer.h"

#include "daemon/server/QVContentServer.h"
#include "daemon/server/QVServerModel.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/status/QVMetrics.h"
#include "daemon/status/QVServeStatistics.h"
#include "daemon/sync/QVLocalItemManager.h"

namespace qv {

struct QVServer::Impl {
    static QVContentServerHooks hooks(QVServerModel& serverModel) {
        QVContentServerHooks h;
        h.validate = [&serverModel](const std::string& device, const std::string& token,
                                    QVServerModel::Block block) {
            return serverModel.authenticateToken(device, token, std::move(block));
        };
        h.lookup = [](const std::string& mediaId) -> std::optional<QVServedItem> {
            auto item = QVLocalItemManager::sharedManager().fetchItemWithId(mediaId);
            if (!item) return std::nullopt;
            return QVServedItem{item->filePath(), item->fileName(), item->status};
        };
        h.port = [] { return QVUserDefaultsHelper::sharedHelper().getPortConfigured(); };
        // The validations go through the shared engine: each runs on its connection's worker.
        h.api = &api::ApiEngine::shared();
        countInSharedMetrics(h);
        return h;
    }

    // Must stay declared before server: the validate hook keeps a reference to it, and members are
    // destroyed in reverse order, so the model outlives the server.
    QVServerModel serverModel;
    QVContentServer server{hooks(serverModel), 0, QVServerLimits::fromEnvironment()};
};

void QVServer::countInSharedMetrics(QVContentServerHooks& hooks) {
    hooks.answered = [](unsigned status) { QVMetrics::shared().countAnswer(status); };
    hooks.validated = [](QVMetrics::Validation outcome, std::chrono::nanoseconds latency) {
        QVMetrics::shared().countValidation(outcome, latency);
    };
    // Bytes count in the metrics either way; whole only picks which statistic records them.
    hooks.served = [](const std::string& itemId, std::uint64_t bytes, bool whole) {
        QVMetrics::shared().countBytesServed(bytes);
        if (whole)
            QVServeStatistics::shared().recordServed(itemId, bytes);
        else
            QVServeStatistics::shared().recordPartial(itemId, bytes);
    };
}

QVServer& QVServer::shared() {
    static QVServer* instance = new QVServer();  // lives for the process
    return *instance;
}

QVServer::QVServer() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
QVServer::~QVServer() = default;

void QVServer::startListener() {
    impl_->server.startListener();
}

void QVServer::rebuildServer() {
    impl_->server.rebuildServer();
}

unsigned short QVServer::listeningPort() const {
    return impl_->server.listeningPort();
}

}  // namespace qv
