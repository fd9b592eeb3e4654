#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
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
#include "daemon/storage/QVFileWriteQueue.h"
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
// the file-writing thread once the transfer is started.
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

// The downloads handed to the transfer engine at once: twice as many as it runs, so that the
// next one is there the moment one ends; the others wait here in order. Waiting here costs the
// engine nothing, where thousands waiting in it are looked through at each of its turns.
class DownloadAdmission {
  public:
    static DownloadAdmission& shared() {
        static auto* admission =
            new DownloadAdmission(2 * api::CurlEngine::limitsFromEnvironment().download);
        return *admission;
    }
    explicit DownloadAdmission(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

    // Starts the transfer now or after those before it; `t.done` tells this queue of its end.
    void start(api::TransferRequest t) {
        t.done = [done = std::move(t.done)](api::TransferResult result) {
            shared().ended();
            if (done) done(std::move(result));
        };
        {
            std::lock_guard lock(mutex_);
            if (handedOver_ >= limit_) {
                waiting_.push_back(std::move(t));
                return;
            }
            ++handedOver_;
        }
        api::CurlEngine::shared().start(std::move(t));
    }

  private:
    void ended() {
        std::optional<api::TransferRequest> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --handedOver_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        api::CurlEngine::shared().start(std::move(*next));
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::deque<api::TransferRequest> waiting_;
    std::size_t handedOver_ = 0;
};

// The bytes a transfer received, on their way to its file: gathered on the network thread in
// blocks of kWriteBlock and written by the file-writing thread, so that the network thread
// only receives, and the disk gets one write a block instead of one for every 16 KiB piece.
// `File` is DownloadFile or api::PartialDownload; once the transfer has started it is touched
// only by jobs of the writing thread.
constexpr std::size_t kWriteBlock = 256 * 1024;

template <typename File>
struct WrittenElsewhere : std::enable_shared_from_this<WrittenElsewhere<File>> {
    explicit WrittenElsewhere(std::shared_ptr<File> f) : file(std::move(f)) {}

    // Network thread: keeps the piece; false once a write of the file has failed. A piece
    // shorter than the longest one so far means the connection had nothing more just then:
    // what is gathered goes to the disk, so that a transfer that stalls has its bytes in the
    // file (where a later attempt continues from them), not in memory.
    bool append(const char* data, std::size_t size) {
        if (failed) return false;
        if (pending.empty()) pending.reserve(kWriteBlock + size);  // one block, grown never
        pending.append(data, size);
        const bool drained = size < longestPiece;
        longestPiece = std::max(longestPiece, size);
        if (drained || pending.size() >= kWriteBlock) flush();
        return true;
    }
    // Network thread: hands over what is gathered.
    void flush() {
        if (pending.empty()) return;
        const std::size_t size = pending.size();
        later(
            [self = this->shared_from_this(), block = std::move(pending)] {
                if (!self->file->write(block.data(), block.size())) self->failed = true;
            },
            size);
        pending = std::string();
    }
    // Runs `job` on the writing thread after the blocks handed over before it.
    static void later(std::function<void()> job, std::size_t bytes = 0) {
        QVFileWriteQueue::shared().post(std::move(job), bytes);
    }

    std::shared_ptr<File> file;
    std::string pending;
    std::size_t longestPiece = 0;
    std::atomic<bool> failed{false};
    // Network thread: the body goes nowhere (an error page), and the bytes held before it.
    bool dropBody = false;
    std::int64_t appendedAfter = 0;
};

void downloadToPartial(const std::string& url, const std::string& fileName,
                       const std::string& itemId, const std::string& folder,
                       QVAPI::ProgressBlock progress, QVAPI::DownloadCompletion completion,
                       QVAPI::DownloadError onError) {
    auto partial = std::make_shared<api::PartialDownload>(folder, itemId, url);
    auto state = std::make_shared<WrittenElsewhere<api::PartialDownload>>(partial);
    api::TransferRequest t;
    t.method = "GET";
    t.url = url;
    t.headers = partial->requestHeaders();
    t.head = [state, fileName](const api::TransferResult& head) {
        const bool success = head.status >= 200 && head.status <= 299;
        const auto decision =
            api::decideResume(state->file->offset(), head.status, head.contentRange);
        // An error page, or a range that cannot be used, is settled here: neither touches the
        // files, and a refusal ends the transfer at once.
        if (!success || decision == api::ResumeDecision::Refuse) {
            state->dropBody = true;
            return state->file->begin(head, fileName);
        }
        state->appendedAfter = decision == api::ResumeDecision::Append ? state->file->offset() : 0;
        state->later([state, head, fileName] {
            if (!state->file->begin(head, fileName)) state->failed = true;
        });
        return true;
    };
    t.sink = [state](const char* data, std::size_t size) {
        return state->dropBody || state->append(data, size);
    };
    if (progress) {
        t.progress = [progress, state](std::int64_t received, std::int64_t expected) {
            // Of the whole file; still negative without an announced length.
            const auto before = expected < 0 ? 0 : state->appendedAfter;
            progress(static_cast<float>(static_cast<double>(before + received) /
                                        static_cast<double>(before + expected)));
        };
    }
    t.done = [state, itemId, fileName, completion = std::move(completion),
              onError = std::move(onError)](api::TransferResult result) mutable {
        state->flush();
        // After the file's last block: the outcome waits for the bytes to be written.
        state->later([state, itemId, fileName, completion = std::move(completion),
                      onError = std::move(onError), result = std::move(result)] {
            const auto& partial = state->file;
            std::optional<QVError> failure;
            if (result.curlCode == 0 && result.status >= 200 && result.status <= 299) {
                if (!partial->complete(result, fileName)) {
                    failure = QVError{kQVURLErrorDomain, -3003, "cannot write file"};
                    partial->discard();
                }
            } else {
                failure = transferError(result);
                // The range asked for is past the store's file: what is held is not a part of
                // it.
                if (result.status == 416) {
                    partial->discard();
                } else {
                    partial->keepOrDiscard();
                }
            }
            PartialsInUse::shared().give(itemId);
            deliverDownload(std::move(failure), partial->path(), completion, onError);
        });
    };
    DownloadAdmission::shared().start(std::move(t));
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
    auto state = std::make_shared<WrittenElsewhere<DownloadFile>>(file);

    api::TransferRequest t;
    t.method = "GET";
    t.url = url;
    t.sink = [state](const char* data, std::size_t size) { return state->append(data, size); };
    if (progress) {
        t.progress = [progress](std::int64_t received, std::int64_t expected) {
            progress(
                static_cast<float>(static_cast<double>(received) / static_cast<double>(expected)));
        };
    }
    t.done = [state, completion = std::move(completion),
              onError = std::move(onError)](api::TransferResult result) mutable {
        state->flush();
        state->later([state, completion = std::move(completion), onError = std::move(onError),
                      result = std::move(result)] {
            const auto& file = state->file;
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
        });
    };
    DownloadAdmission::shared().start(std::move(t));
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
