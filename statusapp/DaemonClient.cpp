/*
 * Sends each control request over a new local socket and turns what happens into one reply or one
 * error. The public methods pick the method and reply type and hand over to send(), which writes
 * the request once connected and collects bytes until a full line can be decoded. Errors, a closed
 * connection and the timeout all meet in one failure path, and a shared flag lets only the first
 * outcome through.
 */
#include "statusapp/DaemonClient.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "shared/ControlCodec.h"

DaemonClient::DaemonClient(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

// T must be the type decodeReply yields for this method, since std::get throws on any other. A new
// method therefore needs its reply type matched here and in the codec.
template <typename T>
void DaemonClient::send(int methodIndex, std::function<void(T)> reply) {
    using namespace qv::control;
    // The header declares the method as a plain int, so the cast here must undo the one in the
    // callers.
    const auto method = static_cast<Method>(methodIndex);
    auto* socket = new QLocalSocket(this);
    auto framer = std::make_shared<LineFramer>(kMaxReplyBytes);
    // Exactly one outcome per request: a reply or one error.
    auto finished = std::make_shared<bool>(false);
    QPointer<DaemonClient> self(this);
    auto fail = [self, socket, finished](const QString& error) {
        if (*finished) return;
        *finished = true;
        // The flag is already set at this point, so a disconnected signal raised by abort() cannot
        // report a second error.
        socket->abort();
        socket->deleteLater();
        if (self && self->errorHandler_) self->errorHandler_(error);
    };

    connect(socket, &QLocalSocket::readyRead, this,
            [socket, framer, finished, fail, reply, method] {
                if (*finished) return;
                QByteArray bytes = socket->readAll();
                framer->append(
                    std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
                auto line = framer->nextLine();
                // An answer may arrive in pieces: if the first read brings half a line, this
                // returns and the shared framer keeps that half for the next readyRead.
                if (!line) {
                    if (framer->overflowed())
                        fail(QStringLiteral("the daemon's answer is too long"));
                    return;
                }
                auto decoded = decodeReply(method, *line);
                if (const auto* failure = std::get_if<Failure>(&decoded)) {
                    fail(QString::fromStdString(failure->message));
                    return;
                }
                *finished = true;
                socket->disconnectFromServer();
                socket->deleteLater();
                // The callback runs last, when the request is marked finished and its socket is
                // given up, so it may start further requests.
                reply(std::get<T>(std::get<Reply>(decoded)));
            });
    connect(socket, &QLocalSocket::errorOccurred, this,
            [socket, fail, path = socketPath_](QLocalSocket::LocalSocketError e) {
                switch (e) {
                    case QLocalSocket::PeerClosedError:
                        return fail(
                            QStringLiteral("the daemon closed the connection without an answer"));
                    case QLocalSocket::ServerNotFoundError:
                        return fail(QStringLiteral("no daemon listens at %1").arg(path));
                    case QLocalSocket::ConnectionRefusedError:
                        return fail(QStringLiteral("connection refused at %1").arg(path));
                    default:
                        return fail(socket->errorString());
                }
            });
    connect(socket, &QLocalSocket::disconnected, this,
            [fail] { fail(QStringLiteral("the daemon closed the connection without an answer")); });
    // With the socket as context, the timer's callback is dropped once the socket is deleted. The
    // limit covers the whole request, connecting included.
    QTimer::singleShot(timeoutMs_, socket,
                       [fail] { fail(QStringLiteral("the daemon did not answer in time")); });

    connect(socket, &QLocalSocket::connected, this, [socket, method] {
        const std::string request = encodeRequest(method);
        socket->write(request.data(), static_cast<qint64>(request.size()));
    });
    // A connect that fails reports through errorOccurred.
    socket->connectToServer(socketPath_);
}

void DaemonClient::resync(std::function<void(bool)> reply) {
    send<bool>(static_cast<int>(qv::control::Method::resync), std::move(reply));
}

void DaemonClient::reset(std::function<void(bool)> reply) {
    send<bool>(static_cast<int>(qv::control::Method::reset), std::move(reply));
}

void DaemonClient::reportStatus(std::function<void(std::int64_t)> reply) {
    send<std::int64_t>(static_cast<int>(qv::control::Method::reportStatus), std::move(reply));
}

void DaemonClient::getVolumeInformation(std::function<void(qv::VolumeInformation)> reply) {
    send<qv::VolumeInformation>(static_cast<int>(qv::control::Method::getVolumeInformation),
                                std::move(reply));
}

void DaemonClient::listItems(std::function<void(qv::CachedItemList)> reply) {
    send<qv::CachedItemList>(static_cast<int>(qv::control::Method::listItems), std::move(reply));
}
