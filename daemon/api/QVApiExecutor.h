#pragma once
// The one way the models reach the management API. Whoever builds a model passes it the
// executor to use: the daemon the transport, tests a fake that answers as they choose.

#include <string>

#include "daemon/api/QVAPI.h"

namespace qv {

class QVApiExecutor {
  public:
    virtual ~QVApiExecutor() = default;

    // Sends `request`; exactly one block is called, once (see QVAPI::execute).
    virtual void execute(const QVApiRequest& request, QVAPI::SuccessBlock success,
                         QVAPI::ErrorBlock error) = 0;
    // The same for a caller that needs no order with the main queue: the blocks may run on
    // the thread where the answer arrived, which spares each call a hand-over. By default
    // as execute.
    virtual void executeUnordered(const QVApiRequest& request, QVAPI::SuccessBlock success,
                                  QVAPI::ErrorBlock error) {
        execute(request, std::move(success), std::move(error));
    }
    // Fetches the content file meant for `fileName` into a temporary file of the cache
    // folder (QVAPI::downloadToTemporaryFile): `completion` gets that file, and the caller
    // moves it into place or removes it.
    virtual void downloadToTemporaryFile(const std::string& url, const std::string& fileName,
                                         const std::string& itemId, QVAPI::ProgressBlock progress,
                                         QVAPI::DownloadCompletion completion,
                                         QVAPI::DownloadError onError) = 0;

    // The real one, over QVAPI; lives for the process.
    static QVApiExecutor& transport();
};

}  // namespace qv
