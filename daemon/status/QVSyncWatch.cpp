/*
 * Forwards the cycle's calls to the wrapped services and listens in on one of them, the GET of
 * "caching/items". Its success callback is replaced by one that looks at the answer, counts a
 * success at the clock's time and then calls the original. Failures go straight to the caller's
 * error block.
 */
#include "daemon/status/QVSyncWatch.h"

namespace qv {

QVSyncWatch::QVSyncWatch(QVSyncServices& inner, QVMetrics& metrics, Clock clock)
    : inner_(inner), metrics_(metrics), clock_(std::move(clock)) {}

void QVSyncWatch::execute(const QVApiRequest& request, QVAPI::SuccessBlock success,
                          QVAPI::ErrorBlock error) {
    if (request.method() != QVApiRequestMethod::GET || request.endpoint() != "caching/items") {
        return inner_.execute(request, std::move(success), std::move(error));
    }
    // The callback holds `this`, so the watch must outlive the request. An answer without an item
    // array is not counted but still reaches the caller.
    inner_.execute(
        request,
        [this, success = std::move(success)](const std::optional<nlohmann::json>& answer) {
            // An answer without a list is a failed cycle, as the cycle itself judges it.
            if (answer && answer->is_object() && answer->contains("items") &&
                answer->at("items").is_array())
                metrics_.countSyncSucceeded(clock_());
            success(answer);
        },
        std::move(error));
}

void QVSyncWatch::downloadFileFromUrl(const std::string& url, const std::string& fileName,
                                      QVAPI::ProgressBlock progress,
                                      QVAPI::DownloadCompletion completion,
                                      QVAPI::DownloadError onError) {
    inner_.downloadFileFromUrl(url, fileName, std::move(progress), std::move(completion),
                               std::move(onError));
}

}  // namespace qv
