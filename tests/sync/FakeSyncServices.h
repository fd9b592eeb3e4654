#pragma once
// Stands in for the management API, the content store and the settings the cycle reads.
// Answers and finished transfers are delivered on the main scheduler, as the real ones are.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/api/QVApiExecutor.h"
#include "daemon/sync/QVSyncSettings.h"
#include "platform/Scheduler.h"

namespace qvtest {

class FakeSyncServices final : public qv::QVApiExecutor, public qv::QVSyncSettings {
  public:
    struct Call {
        qv::QVApiRequestMethod method;
        std::string endpoint;
        std::optional<qv::Dict> parameters;
        std::string version;
        bool enableCaching;
        bool includeToken;
    };
    // One transfer, held until the test ends it with finishDownload.
    struct Download {
        std::string url;
        std::string fileName;
        qv::QVAPI::DownloadCompletion completion;
        qv::QVAPI::DownloadError onError;
        bool ended = false;
    };

    // Caching open at any hour of any day.
    static qv::Value allDayWindow() {
        qv::Dict allDay;
        allDay["allDay"] = true;
        qv::Dict window;
        window["weekday"] = allDay;
        window["weekend"] = allDay;
        return qv::Value(std::move(window));
    }

    explicit FakeSyncServices(std::string cacheFolder) : cacheFolder_(std::move(cacheFolder)) {}

    // What "caching/items" answers; nullopt makes the request fail.
    std::optional<nlohmann::json> listAnswer = nlohmann::json{{"items", nlohmann::json::array()}};
    // Whether every other call fails.
    bool otherCallsFail = false;
    bool enabled = true;
    std::optional<qv::Value> timeSlot = allDayWindow();
    // What cacheVolumeProblem answers: a usable volume unless a test says otherwise.
    std::optional<std::string> volumeProblem;

    std::vector<Call> calls;
    std::vector<Download> downloads;

    void execute(const qv::QVApiRequest& request, qv::QVAPI::SuccessBlock success,
                 qv::QVAPI::ErrorBlock error) override {
        calls.push_back({request.method(), request.endpoint(), request.parameters(),
                         request.version(), request.enableCaching(), request.includeToken()});
        bool fails = request.endpoint() == "caching/items" ? !listAnswer : otherCallsFail;
        std::optional<nlohmann::json> answer =
            request.endpoint() == "caching/items" ? listAnswer : nlohmann::json::object();
        qv::mainScheduler().post([=] {
            if (fails) {
                error(qv::QVFailureDictionary{qv::QVError{"NSURLErrorDomain", -1004, "refused"}});
            } else {
                success(answer);
            }
        });
    }

    void downloadToTemporaryFile(const std::string& url, const std::string& fileName,
                                 const std::string&, qv::QVAPI::ProgressBlock,
                                 qv::QVAPI::DownloadCompletion completion,
                                 qv::QVAPI::DownloadError onError) override {
        downloads.push_back({url, fileName, std::move(completion), std::move(onError)});
    }

    bool isEnabled() override { return enabled; }
    std::optional<qv::Value> getTimeSlot() override { return timeSlot; }
    std::string getQuorvaneCacheFolderPath() override {
        std::filesystem::create_directories(cacheFolder_);
        return cacheFolder_;
    }

    std::optional<std::string> cacheVolumeProblem() override { return volumeProblem; }

    // Ends transfer `i` as the real one does: a 2xx body is handed over in a temporary file
    // of the cache folder; any other status fails it and leaves no file.
    void finishDownload(std::size_t i, const std::string& body, int httpStatus = 200) {
        Download& d = downloads.at(i);
        d.ended = true;
        auto completion = d.completion;
        auto onError = d.onError;
        if (httpStatus < 200 || httpStatus >= 300) {
            qv::mainScheduler().post([=] {
                onError(
                    qv::QVError{"com.quorvane.error.serialization.response", httpStatus,
                                "Request failed: not found (" + std::to_string(httpStatus) + ")"});
            });
            return;
        }
        std::string temporary = getQuorvaneCacheFolderPath() + "/" +
                                qv::QVAPI::kTemporaryDownloadPrefix + std::to_string(i);
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << body;
        qv::mainScheduler().post([=] { completion(temporary); });
    }

    std::vector<Call> callsTo(const std::string& prefix) const {
        std::vector<Call> out;
        for (const auto& c : calls) {
            if (c.endpoint.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }

  private:
    std::string cacheFolder_;
};

}  // namespace qvtest
