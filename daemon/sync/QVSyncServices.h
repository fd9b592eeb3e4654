#pragma once
// The edges of the synchronisation with the world outside the process: the management API,
// content downloads and the settings the cycle reads. The daemon uses the real ones; tests
// install their own so that answers, transfers and time are in their hands.

#include <optional>
#include <string>

#include "daemon/api/QVAPI.h"
#include "platform/Value.h"

namespace qv {

class QVSyncServices {
  public:
    virtual ~QVSyncServices() = default;

    virtual void execute(const QVApiRequest& request, QVAPI::SuccessBlock success,
                         QVAPI::ErrorBlock error) = 0;
    // Fetches the content file meant for `fileName` into a temporary file of the cache
    // folder (QVAPI::downloadToTemporaryFile): `completion` gets that file, and the caller
    // moves it into place or removes it.
    virtual void downloadFileFromUrl(const std::string& url, const std::string& fileName,
                                     QVAPI::ProgressBlock progress,
                                     QVAPI::DownloadCompletion completion,
                                     QVAPI::DownloadError onError) = 0;
    virtual bool isEnabled() = 0;
    virtual std::optional<Value> getTimeSlot() = 0;
    // The cache folder, created when missing.
    virtual std::string getQuorvaneCacheFolderPath() = 0;
    // Why the configured volume cannot hold the cache, or nothing when it can.
    virtual std::optional<std::string> cacheVolumeProblem() = 0;

    // The installed services, or the real ones.
    static QVSyncServices& current();
    // Tests: installs services (not owned), or nullptr for the real ones again.
    static void install(QVSyncServices* services);
};

}  // namespace qv
