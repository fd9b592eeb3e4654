#pragma once
// The road to the management API: JSON calls over HTTPS, the response cache and
// content downloads. Results are delivered on the main queue (mainScheduler()).

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/api/QVApiRequest.h"
#include "daemon/api/QVError.h"

namespace qv {

class QVAPI {
  public:
    // Receives the decoded answer, or nullopt for an empty body.
    using SuccessBlock = std::function<void(const std::optional<nlohmann::json>& answer)>;
    using ErrorBlock = std::function<void(const QVFailureDictionary& failure)>;

    // Where the blocks of a network call run: on the main queue, or, for a caller that
    // needs no order with it, on the thread where the answer arrived (a network thread, or
    // the caller's own when that thread hosts its calls).
    enum class Delivery { mainQueue, networkThread };

    // Exactly one block is called, once: after a network call as `delivery` says, or on
    // the calling thread before this returns when answered from the response cache.
    static void execute(const QVApiRequest& request, SuccessBlock success, ErrorBlock error,
                        Delivery delivery = Delivery::mainQueue);

    static void GET(const std::string& endpoint, SuccessBlock success, ErrorBlock failure);
    static void GET(const std::string& endpoint, SuccessBlock success, ErrorBlock failure,
                    const std::string& version);
    static void PUT(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                    ErrorBlock failure);
    static void DELETE(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                       ErrorBlock failure);
    static void POST(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                     ErrorBlock failure);
    static void POST(const std::string& endpoint, const Dict& parameters, SuccessBlock success,
                     ErrorBlock failure, const std::string& version);

    using ProgressBlock = std::function<void(float fraction)>;
    using DownloadCompletion = std::function<void(const std::string& destinationPath)>;
    using DownloadError = std::function<void(const QVError& error)>;

    // Fetches `url` with a plain GET into the cache folder under `fileName`, which must be
    // one path component (not "", "." or ".."). Only a transfer that ends with a 2xx
    // status replaces the file of that name. `progress` runs on the network thread after
    // each chunk (negative without an announced length). Exactly one of completion and
    // onError is called, on the main queue.
    static void downloadFileFromUrl(const std::string& url, const std::string& fileName,
                                    ProgressBlock progress, DownloadCompletion completion,
                                    DownloadError onError);
    // The same transfer, left in its temporary file in the cache folder: `completion` gets
    // that file's path, and the caller takes it over (moves it into place or removes it).
    // `fileName` is checked as above. With an `itemId`, the file is the item's partial
    // download (daemon/api/PartialDownload.h): a transfer broken off keeps the bytes it
    // received, and the next one for the item continues after them. Otherwise a transfer
    // that fails leaves no file.
    static void downloadToTemporaryFile(const std::string& url, const std::string& fileName,
                                        const std::string& itemId, ProgressBlock progress,
                                        DownloadCompletion completion, DownloadError onError);
    // Whether `fileName` is one path component, so names one entry of the cache folder.
    static bool isCacheFileName(const std::string& fileName);
    // Renames a finished download to `destination`, replacing what is there; on failure logs
    // it, removes the temporary file and answers false.
    static bool moveDownloadIntoPlace(const std::string& temporaryPath,
                                      const std::string& destination);
    // Removes a file or folder; a failure is ignored.
    static void removeFileAtPath(const std::string& path);

    // Downloads are written to a temporary file named with this prefix in the cache folder
    // and renamed into place only when they end with a 2xx status.
    static constexpr const char* kTemporaryDownloadPrefix = ".qvdownload-";
    // Removes leftover temporary download files from `folder` (left by a process that
    // ended mid-transfer), and the partial downloads of items not in `listedItemIds`;
    // answers how many files. Call at start, before any download begins.
    static int removeStaleDownloads(const std::string& folder,
                                    const std::set<std::string>& listedItemIds = {});
    // Removes the partial download of an item, if there is one.
    static void removePartialDownload(const std::string& folder, const std::string& itemId);
};

}  // namespace qv
