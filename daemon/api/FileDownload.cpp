#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "daemon/api/ApiEnvironment.h"
#include "daemon/api/CurlEngine.h"
#include "daemon/api/PartialDownload.h"
#include "daemon/api/QVAPI.h"
#include "daemon/api/ResponseHandling.h"
#include "platform/File.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"

namespace qv {

namespace {

void deliverDownloadError(const QVAPI::DownloadError& onError, QVError e) {
    mainScheduler().post([onError, e = std::move(e)] {
        if (onError) onError(e);
    });
}

// The temporary file of one download in the cache folder, made on first use. Touched only by
// the transfer engine's thread once the transfer is started.
class DownloadFile {
  public:
    explicit DownloadFile(std::string folder) : folder_(std::move(folder)) {}

    // Makes the file on first use; false when it cannot be made (or was closed already).
    bool open() {
        if (file_.fd) return true;
        if (created_ || createFailed_) return false;
        int error = 0;
        auto made = createTemporaryFile(
            (std::filesystem::path(folder_) / QVAPI::kTemporaryDownloadPrefix).string(), error);
        if (!made) {
            createFailed_ = true;
            log("🚨 QV Error: cannot create a download file in {}: {}", folder_,
                std::strerror(error));
            return false;
        }
        file_ = std::move(*made);
        created_ = true;
        return true;
    }
    bool write(const char* data, std::size_t size) {
        if (!open()) return false;
        if (writeWhole(file_.fd.get(), std::string_view(data, size)) == 0) return true;
        writeFailed_ = true;
        return false;
    }
    // Closes the complete file; false when it was not written whole.
    bool close() { return file_.fd.close() == 0 && !writeFailed_; }
    void discard() {
        file_.fd.reset();
        if (created_) ::unlink(file_.path.c_str());
    }
    bool failed() const { return createFailed_ || writeFailed_; }
    bool created() const { return created_; }
    const std::string& path() const { return file_.path; }

  private:
    std::string folder_;
    TemporaryFile file_;
    bool created_ = false;
    bool createFailed_ = false;
    bool writeFailed_ = false;
};

// The error of a failed transfer whose file was never at fault.
QVError transferError(const api::TransferResult& result) {
    return result.curlCode != 0 ? api::transportError(result.curlCode)
                                : api::statusError(result.status);
}

void deliverDownload(std::optional<QVError> failure, std::string path,
                     QVAPI::DownloadCompletion completion, QVAPI::DownloadError onError) {
    mainScheduler().post(
        [failure = std::move(failure), path = std::move(path), completion, onError] {
            if (failure) {
                if (onError) onError(*failure);
            } else if (completion) {
                completion(path);
            }
        });
}

// The items whose partial a transfer is using: a second transfer of the same item at once
// takes a temporary file of its own instead.
struct PartialsInUse {
    std::mutex mutex;
    std::set<std::string> ids;
    static PartialsInUse& shared() {
        static auto* inUse = new PartialsInUse();
        return *inUse;
    }
    bool take(const std::string& id) {
        std::lock_guard lock(mutex);
        return ids.insert(id).second;
    }
    void give(const std::string& id) {
        std::lock_guard lock(mutex);
        ids.erase(id);
    }
};

void downloadToPartial(const std::string& url, const std::string& fileName,
                       const std::string& itemId, const std::string& folder,
                       QVAPI::ProgressBlock progress, QVAPI::DownloadCompletion completion,
                       QVAPI::DownloadError onError) {
    auto partial = std::make_shared<api::PartialDownload>(folder, itemId, url);
    api::TransferRequest t;
    t.method = "GET";
    t.url = url;
    t.lane = api::Lane::Download;
    t.headers = partial->requestHeaders();
    t.head = [partial, fileName](const api::TransferResult& head) {
        return partial->begin(head, fileName);
    };
    t.sink = [partial](const char* data, std::size_t size) { return partial->write(data, size); };
    if (progress) {
        t.progress = [progress, partial](std::int64_t received, std::int64_t expected) {
            // Of the whole file; still negative without an announced length.
            const auto before = expected < 0 ? 0 : partial->appendedAfter();
            progress(static_cast<float>(static_cast<double>(before + received) /
                                        static_cast<double>(before + expected)));
        };
    }
    t.done = [partial, itemId, fileName, completion = std::move(completion),
              onError = std::move(onError)](api::TransferResult result) {
        std::optional<QVError> failure;
        if (result.curlCode == 0 && result.status >= 200 && result.status <= 299) {
            if (!partial->complete(result, fileName)) {
                failure = QVError{kQVURLErrorDomain, -3003, "cannot write file"};
                partial->discard();
            }
        } else {
            failure = transferError(result);
            // The range asked for is past the store's file: what is held is not a part of it.
            if (result.status == 416) {
                partial->discard();
            } else {
                partial->keepOrDiscard();
            }
        }
        PartialsInUse::shared().give(itemId);
        deliverDownload(std::move(failure), partial->path(), completion, onError);
    };
    api::CurlEngine::shared().start(std::move(t));
}

}  // namespace

void QVAPI::downloadToTemporaryFile(const std::string& url, const std::string& fileName,
                                    const std::string& itemId, ProgressBlock progress,
                                    DownloadCompletion completion, DownloadError onError) {
    if (!isCacheFileName(fileName)) {
        return deliverDownloadError(
            onError,
            QVError{kQVURLErrorDomain, -3000,
                    fmt::format("The file name \"{}\" is not a single path component.", fileName)});
    }
    const auto environment = api::currentApiEnvironment();
    const std::string folder = environment.cacheFolderPath();
    log("Downloading to: {}", folder);
    environment.setPermissions(folder, 0700);

    if (!itemId.empty() && PartialsInUse::shared().take(itemId)) {
        return downloadToPartial(url, fileName, itemId, folder, std::move(progress),
                                 std::move(completion), std::move(onError));
    }

    // The temporary file is made when the transfer starts delivering, not when it is queued:
    // a list of thousands of items must not hold a descriptor for each while they wait.
    auto file = std::make_shared<DownloadFile>(folder);

    api::TransferRequest t;
    t.method = "GET";
    t.url = url;
    t.lane = api::Lane::Download;
    t.sink = [file](const char* data, std::size_t size) { return file->write(data, size); };
    if (progress) {
        t.progress = [progress](std::int64_t received, std::int64_t expected) {
            progress(
                static_cast<float>(static_cast<double>(received) / static_cast<double>(expected)));
        };
    }
    t.done = [file, completion = std::move(completion),
              onError = std::move(onError)](api::TransferResult result) {
        std::optional<QVError> failure;
        if (result.curlCode == 0 && result.status >= 200 && result.status <= 299) {
            // An empty body still makes its (empty) file.
            if (!file->open()) {
                failure = QVError{kQVURLErrorDomain, -3000, "cannot create file"};
            } else if (!file->close()) {
                failure = QVError{kQVURLErrorDomain, -3003, "cannot write file"};
            }
        } else if (file->failed()) {
            failure = file->created() ? QVError{kQVURLErrorDomain, -3003, "cannot write file"}
                                      : QVError{kQVURLErrorDomain, -3000, "cannot create file"};
        } else {
            failure = transferError(result);
        }
        // An error page or a broken body never reaches the caller.
        if (failure) file->discard();
        deliverDownload(std::move(failure), file->path(), completion, onError);
    };
    api::CurlEngine::shared().start(std::move(t));
}

void QVAPI::downloadFileFromUrl(const std::string& url, const std::string& fileName,
                                ProgressBlock progress, DownloadCompletion completion,
                                DownloadError onError) {
    downloadToTemporaryFile(
        url, fileName, "", std::move(progress),
        [fileName, completion, onError](const std::string& temporaryPath) {
            const std::string destination =
                (std::filesystem::path(temporaryPath).parent_path() / fileName).string();
            if (!moveDownloadIntoPlace(temporaryPath, destination)) {
                if (onError) onError(QVError{kQVURLErrorDomain, -3005, "cannot move file"});
            } else if (completion) {
                completion(destination);
            }
        },
        onError);
}

bool QVAPI::isCacheFileName(const std::string& name) {
    // Anything else could write outside the cache folder or over the folder itself.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool QVAPI::moveDownloadIntoPlace(const std::string& temporaryPath,
                                  const std::string& destination) {
    // One rename: a reader of the destination sees the old file or the new one, never a part.
    const int error = moveFileIntoPlace(temporaryPath, destination);
    if (error == 0) return true;
    log("🚨 QV Error: cannot move the download to {}: {}", destination, std::strerror(error));
    ::unlink(temporaryPath.c_str());
    return false;
}

void QVAPI::removeFileAtPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

int QVAPI::removeStaleDownloads(const std::string& folder,
                                const std::set<std::string>& listedItemIds) {
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kTemporaryDownloadPrefix, 0) != 0) {
            // A partial of an item still listed is continued by its next download.
            const auto id = api::itemIdOfPartialName(name);
            if (!id || listedItemIds.count(*id) != 0) continue;
        }
        std::error_code removeError;
        if (it->is_regular_file(removeError) && std::filesystem::remove(it->path(), removeError)) {
            ++removed;
        }
    }
    return removed;
}

void QVAPI::removePartialDownload(const std::string& folder, const std::string& itemId) {
    const auto path = std::filesystem::path(folder) / api::partialDownloadName(itemId);
    ::unlink(path.c_str());
    ::unlink((path.string() + api::kPartialSidecarSuffix).c_str());
}

}  // namespace qv
