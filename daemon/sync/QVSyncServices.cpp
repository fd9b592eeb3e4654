/*
 * Forwards requests, transfers and settings reads to the API class and the shared settings helper,
 * unless other services have been installed. The forwarding class keeps no state of its own. The
 * one shared variable is the installed pointer, which current() loads on each call, falling back
 * to the real services while it is null.
 */
#include "daemon/sync/QVSyncServices.h"

#include <atomic>

#include "daemon/startup/QVUserDefaultsHelper.h"

namespace qv {

namespace {

class RealServices final : public QVSyncServices {
  public:
    void execute(const QVApiRequest& request, QVAPI::SuccessBlock success,
                 QVAPI::ErrorBlock error) override {
        QVAPI::execute(request, std::move(success), std::move(error));
    }
    void downloadFileFromUrl(const std::string& url, const std::string& fileName,
                             QVAPI::ProgressBlock progress, QVAPI::DownloadCompletion completion,
                             QVAPI::DownloadError onError) override {
        QVAPI::downloadToTemporaryFile(url, fileName, std::move(progress), std::move(completion),
                                       std::move(onError));
    }
    bool isEnabled() override { return QVUserDefaultsHelper::sharedHelper().isEnabled(); }
    std::optional<Value> getTimeSlot() override {
        return QVUserDefaultsHelper::sharedHelper().getTimeSlot();
    }
    std::string getQuorvaneCacheFolderPath() override {
        return QVUserDefaultsHelper::sharedHelper().getQuorvaneCacheFolderPath();
    }
    std::optional<std::string> cacheVolumeProblem() override {
        return QVUserDefaultsHelper::sharedHelper().checkCacheVolume();
    }
};

std::atomic<QVSyncServices*> installed{nullptr};

}  // namespace

QVSyncServices& QVSyncServices::current() {
    if (QVSyncServices* s = installed.load()) return *s;
    static RealServices real;
    return real;
}

// A reference current() gave out earlier still points at the previous services, so those must
// outlive their last user.
void QVSyncServices::install(QVSyncServices* services) {
    installed.store(services);
}

}  // namespace qv
