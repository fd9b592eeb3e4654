#include <fcntl.h>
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
#include "platform/Log.h"
#include "platform/Scheduler.h"

namespace qv {

namespace {

// A name that is not exactly one path component could write outside the cache folder.
bool isSinglePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void deliverDownloadError(const QVAPI::DownloadError& onError, QVError e) {
    mainScheduler().post([onError, e = std::move(e)] {
        if (onError) onError(e);
    });
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void QVAPI::downloadFileFromUrl(const std::string& url, const std::string& fileName,
                                ProgressBlock progress, DownloadCompletion completion,
                                DownloadError onError) {
    if (!isSinglePathComponent(fileName)) {
        return deliverDownloadError(
            onError,
            QVError{kQVURLErrorDomain, -3000,
                    fmt::format("The file name \"{}\" is not a single path component.", fileName)});
    }
    const auto environment = api::currentApiEnvironment();
    const std::string folder = environment.cacheFolderPath();
    log("Downloading to: {}", folder);
    environment.setPermissions(folder, 0700);

    const std::string destination = (std::filesystem::path(folder) / fileName).string();
    std::string temporary = (std::filesystem::path(folder) / kTemporaryDownloadPrefix).string();
    temporary += "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        log("🚨 QV Error: cannot create a download file in {}: {}", folder, reason);
        return deliverDownloadError(onError,
                                    QVError{kQVURLErrorDomain, -3000, "cannot create file"});
    }

    api::TransferRequest t;
    t.method = "GET";
    t.url = url;
    t.lane = api::Lane::Download;
    auto writeFailed = std::make_shared<bool>(false);
    t.sink = [fd, writeFailed](const char* data, std::size_t size) {
        if (writeAll(fd, data, size)) return true;
        *writeFailed = true;
        return false;
    };
    if (progress) {
        t.progress = [progress](std::int64_t received, std::int64_t expected) {
            progress(
                static_cast<float>(static_cast<double>(received) / static_cast<double>(expected)));
        };
    }
    t.done = [fd, temporary, destination, writeFailed, completion = std::move(completion),
              onError = std::move(onError)](api::TransferResult result) {
        const bool closed = ::close(fd) == 0;
        std::optional<QVError> failure;
        if (*writeFailed || !closed) {
            failure = QVError{kQVURLErrorDomain, -3003, "cannot write file"};
        } else if (result.curlCode != 0) {
            failure = api::transportError(result.curlCode);
        } else if (result.status < 200 || result.status > 299) {
            failure = api::statusError(result.status);
        } else if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            log("🚨 QV Error: cannot move the download to {}: {}", destination,
                std::strerror(errno));
            failure = QVError{kQVURLErrorDomain, -3005, "cannot move file"};
        }
        // Whatever did not become the destination is discarded; an older file stays.
        if (failure) ::unlink(temporary.c_str());
        mainScheduler().post([failure, destination, completion, onError] {
            if (failure) {
                if (onError) onError(*failure);
            } else if (completion) {
                completion(destination);
            }
        });
    };
    api::CurlEngine::shared().start(std::move(t));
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
