#include "daemon/server/QVServer.h"

#include "daemon/server/QVContentServer.h"
#include "daemon/server/QVServerModel.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/sync/QVLocalItemManager.h"

namespace qv {

struct QVServer::Impl {
    QVServerModel serverModel;
    QVContentServer server{
        QVContentServerHooks{
            [this](const std::string& device, const std::string& token,
                   QVServerModel::Block block) {
                return serverModel.authenticateToken(device, token, std::move(block));
            },
            [](const std::string& mediaId) -> std::optional<QVServedItem> {
                auto item = QVLocalItemManager::sharedManager().fetchItemWithId(mediaId);
                if (!item) return std::nullopt;
                return QVServedItem{item->filePath(), item->fileName(), item->status};
            },
            [] { return QVUserDefaultsHelper::sharedHelper().getPortConfigured(); },
        },
        0, QVServerLimits::fromEnvironment()};
};

QVServer& QVServer::shared() {
    static QVServer* instance = new QVServer();  // lives for the process
    return *instance;
}

QVServer::QVServer() : impl_(std::make_unique<Impl>()) {}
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
