#include "daemon/api/QVApiExecutor.h"

namespace qv {

namespace {

class Transport final : public QVApiExecutor {
  public:
    void execute(const QVApiRequest& request, QVAPI::SuccessBlock success,
                 QVAPI::ErrorBlock error) override {
        QVAPI::execute(request, std::move(success), std::move(error));
    }
    void executeUnordered(const QVApiRequest& request, QVAPI::SuccessBlock success,
                          QVAPI::ErrorBlock error) override {
        QVAPI::execute(request, std::move(success), std::move(error),
                       QVAPI::Delivery::networkThread);
    }
    void downloadToTemporaryFile(const std::string& url, const std::string& fileName,
                                 const std::string& itemId, QVAPI::ProgressBlock progress,
                                 QVAPI::DownloadCompletion completion,
                                 QVAPI::DownloadError onError) override {
        QVAPI::downloadToTemporaryFile(url, fileName, itemId, std::move(progress),
                                       std::move(completion), std::move(onError));
    }
};

}  // namespace

// The object is built on the first call, once even if several threads ask together. Transport has
// no fields, so sharing it needs no lock of its own.
QVApiExecutor& QVApiExecutor::transport() {
    // Never destroyed: models may still hold it while the process exits.
    static auto* transport = new Transport();
    return *transport;
}

}  // namespace qv
