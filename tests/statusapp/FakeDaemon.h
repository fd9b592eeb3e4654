#pragma once
// A stand-in daemon on a local socket: answers the window's requests from scripted values and
// records what it was asked. A reset closes the connection unanswered, as the daemon's exit does.

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <cstdint>

#include "shared/QVCacheDaemonProtocol.h"

class FakeDaemon : public QObject {
    Q_OBJECT
  public:
    explicit FakeDaemon(QObject* parent = nullptr);

    bool listen(const QString& path);
    // Stops listening and removes the socket file: the daemon is gone.
    void stop();

    QStringList requests;
    std::int64_t code = 2;
    bool resyncAnswer = true;
    qv::VolumeInformation volume;
    // How it answers reportStatus: normally, not at all, with {"error":...}, or with junk.
    enum class StatusAnswer { normal, silent, error, junk } statusAnswer = StatusAnswer::normal;

  private:
    void serve(class QLocalSocket* socket);
    QLocalServer server_;
};
