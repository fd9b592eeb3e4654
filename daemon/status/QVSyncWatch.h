#pragma once
// Sees the synchronisation from its edge for the metrics: a cycle has succeeded when the
// management API hands over an item list. Wraps the services the cycle uses and passes every
// call through unchanged.

#include <chrono>
#include <functional>

#include "daemon/status/QVMetrics.h"
#include "daemon/sync/QVSyncServices.h"

namespace qv {

class QVSyncWatch final : public QVSyncServices {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    QVSyncWatch(
        QVSyncServices& inner, QVMetrics& metrics,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    void execute(const QVApiRequest& request, QVAPI::SuccessBlock success,
                 QVAPI::ErrorBlock error) override;
    void downloadFileFromUrl(const std::string& url, const std::string& fileName,
                             QVAPI::ProgressBlock progress, QVAPI::DownloadCompletion completion,
                             QVAPI::DownloadError onError) override;
    bool isEnabled() override { return inner_.isEnabled(); }
    std::optional<Value> getTimeSlot() override { return inner_.getTimeSlot(); }
    std::string getQuorvaneCacheFolderPath() override {
        return inner_.getQuorvaneCacheFolderPath();
    }
    std::optional<std::string> cacheVolumeProblem() override { return inner_.cacheVolumeProblem(); }

  private:
    QVSyncServices& inner_;
    QVMetrics& metrics_;
    Clock clock_;
};

}  // namespace qv
