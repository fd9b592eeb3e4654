#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "daemon/api/ApiEnvironment.h"
#include "daemon/api/CurlEngine.h"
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

}  // namespace

void QVAPI::downloadToTemporaryFile(const std::string& url, const std::string& fileName,
                                    ProgressBlock progress, DownloadCompletion completion,
                                    DownloadError onError) {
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
        } else if (result.curlCode != 0) {
            failure = api::transportError(result.curlCode);
        } else {
            failure = api::statusError(result.status);
        }
        // An error page or a broken body never reaches the caller.
        if (failure) file->discard();
        mainScheduler().post([failure, path = file->path(), completion, onError] {
            if (failure) {
                if (onError) onError(*failure);
            } else if (completion) {
                completion(path);
            }
        });
    };
    api::CurlEngine::shared().start(std::move(t));
}

void QVAPI::downloadFileFromUrl(const std::string& url, const std::string& fileName,
                                ProgressBlock progress, DownloadCompletion completion,
                                DownloadError onError) {
    downloadToTemporaryFile(
        url, fileName, std::move(progress),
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

int QVAPI::removeStaleDownloads(const std::string& folder) {
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kTemporaryDownloadPrefix, 0) != 0) continue;
        std::error_code removeError;
        if (it->is_regular_file(removeError) && std::filesystem::remove(it->path(), removeError)) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace qv
