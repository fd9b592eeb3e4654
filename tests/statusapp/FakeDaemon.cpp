/*
 * Plays the daemon's side of the control protocol on a local socket. Each connection has its own
 * line framer; a complete line is decoded, its method name is recorded in requests, and the answer
 * is built from the public fields as they stand at that moment, so a test can change them between
 * requests. The work hangs on Qt signals, so nothing is answered until the event loop runs.
 */
#include "tests/statusapp/FakeDaemon.h"

#include <QLocalSocket>

#include <memory>

#include "shared/ControlCodec.h"

using namespace qv::control;

FakeDaemon::FakeDaemon(QObject* parent) : QObject(parent) {
    volume = {{"name", std::string("Name")},
              {"path", std::string("/srv/cache")},
              {"availableSpace", 1e11},
              {"maxSize", 5e11},
              {"usedSpace", std::string("400.0 GB")},
              {"remainingSpace", std::string("100.0 GB")},
              {"readablePercent", std::string("80%")},
              {"usagePercent", 80.0}};
    // One newConnection signal may stand for several waiting clients, so the loop takes them until
    // none is left.
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) serve(s);
    });
}

bool FakeDaemon::listen(const QString& path) {
    // A socket file left behind by an earlier server would make listen() fail on Unix.
    QLocalServer::removeServer(path);
    return server_.listen(path);
}

void FakeDaemon::stop() {
    // Read before close(), which clears the name.
    QString path = server_.fullServerName();
    server_.close();
    QLocalServer::removeServer(path);
}

void FakeDaemon::serve(QLocalSocket* socket) {
    // The lambda shares ownership of the framer, so half a line from one read is kept until the
    // next. A read may also bring several lines, hence the loop below.
    auto framer = std::make_shared<LineFramer>();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, framer] {
        QByteArray bytes = socket->readAll();
        framer->append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        while (auto line = framer->nextLine()) {
            auto decoded = decodeRequest(*line);
            if (auto* failure = std::get_if<Failure>(&decoded)) {
                // A line that cannot be decoded gets an error reply but is not recorded, and the
                // connection stays open.
                socket->write(QByteArray::fromStdString(encodeError(failure->message)));
                continue;
            }
            Method m = std::get<Method>(decoded);
            requests << QString::fromUtf8(methodName(m).data(), methodName(m).size());
            std::string out;
            switch (m) {
                case Method::resync:
                    out = encodeReply(Reply{resyncAnswer});
                    break;
                case Method::reportStatus:
                    switch (statusAnswer) {
                        case StatusAnswer::normal:
                            out = encodeReply(Reply{code});
                            break;
                        case StatusAnswer::silent:
                            // This continues the while loop, not the switch, and so skips the
                            // write below.
                            continue;
                        case StatusAnswer::error:
                            out = encodeError("busy elsewhere");
                            break;
                        case StatusAnswer::junk:
                            // Well-formed JSON with text where a number belongs, so the client
                            // fails on the type of the reply.
                            out = "{\"reply\":\"two\"}\n";
                            break;
                    }
                    break;
                case Method::getVolumeInformation:
                    out = encodeReply(Reply{volume});
                    break;
                case Method::listItems:
                    out = encodeReply(Reply{qv::CachedItemList{}});
                    break;
                case Method::reset:
                    socket->disconnectFromServer();
                    // Leaves without writing, and further lines in the same read are dropped.
                    return;
            }
            socket->write(QByteArray::fromStdString(out));
        }
    });
}
