#pragma once
// The window's side of the control socket: each request on a connection of its own, so the
// first request after the daemon has restarted already reaches the new process.

#include <QObject>
#include <QString>

#include <functional>

#include "shared/QVCacheDaemonProtocol.h"

class DaemonClient : public QObject, public qv::QVCacheDaemonProtocol {
    Q_OBJECT
  public:
    // Called, on this object's thread, for a request that got no reply: the socket could not
    // be reached, the daemon closed the connection first, or it answered with an error.
    using ErrorHandler = std::function<void(const QString& error)>;

    explicit DaemonClient(QString socketPath, QObject* parent = nullptr);

    void setErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }
    // A request that has no reply after this long is dropped as failed.
    void setTimeout(int milliseconds) { timeoutMs_ = milliseconds; }
    const QString& socketPath() const { return socketPath_; }

    // Replies are delivered on this object's thread, from its event loop.
    void resync(std::function<void(bool)> reply) override;
    void reset(std::function<void(bool)> reply) override;
    void reportStatus(std::function<void(std::int64_t)> reply) override;
    void getVolumeInformation(std::function<void(qv::VolumeInformation)> reply) override;
    void listItems(std::function<void(qv::CachedItemList)> reply) override;

  private:
    template <typename T>
    void send(int method, std::function<void(T)> reply);

    QString socketPath_;
    ErrorHandler errorHandler_;
    int timeoutMs_ = 30000;
};
