#pragma once
// A download kept across broken transfers and restarts. The part of an item's body received
// so far stays in the cache folder under a name made from the item's identifier (never a
// cache file name: the content server never serves it and no row points at it), beside a
// sidecar holding the answer's validator and the URL. The next attempt asks for the rest with
// Range and If-Range; a store that answers with the whole file (200) starts it over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/api/Transfer.h"
#include "platform/File.h"

namespace qv::api {

inline constexpr const char* kPartialDownloadPrefix = ".qvpartial-";
inline constexpr const char* kPartialSidecarSuffix = ".meta";

// The prefix followed by the identifier in hex, so that any identifier makes one name.
std::string partialDownloadName(const std::string& itemId);
// The identifier a partial's or its sidecar's name was made from; nullopt for other names.
std::optional<std::string> itemIdOfPartialName(const std::string& name);

enum class ResumeDecision { Append, StartOver, Refuse };
// What a 2xx answer means for the `offset` bytes held: a 206 whose range begins at `offset`
// continues them; a 200 is the whole file (another version, or a store without ranges); a 206
// of another part cannot be used, and the partial goes.
ResumeDecision decideResume(std::int64_t offset, long status, const std::string& contentRange);

// What If-Range may carry: a strong ETag (a weak one never matches there), else Last-Modified.
std::string validatorOf(const TransferResult& head);

// The partial of one item for one transfer; used on the network thread once started.
class PartialDownload {
  public:
    // Looks at what an earlier attempt left; what cannot be continued for `url` is removed.
    PartialDownload(const std::string& folder, const std::string& itemId, std::string url);

    // Bytes held that the request asks to continue after (0: the whole file is asked for).
    std::int64_t offset() const { return offset_; }
    // Range and If-Range when continuing; none otherwise.
    std::vector<std::string> requestHeaders() const;
    // The answer's head: opens the partial to append to or to start over. A non-2xx answer
    // leaves it alone and its body is dropped. False when the answer cannot be used.
    bool begin(const TransferResult& head, const std::string& fileName);
    bool write(const char* data, std::size_t size);
    // After a complete 2xx answer: the file is whole; false when it could not be written.
    bool complete(const TransferResult& result, const std::string& fileName);
    // After a failed transfer: what a later attempt can continue stays, the rest goes.
    void keepOrDiscard();
    void discard();
    // Bytes in the file before this answer's body (for progress).
    std::int64_t appendedAfter() const { return appending_ ? offset_ : 0; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string sidecar_;
    std::string url_;
    std::string validator_;
    std::int64_t offset_ = 0;
    UniqueFd fd_;
    bool begun_ = false;
    bool ignoring_ = false;
    bool appending_ = false;
    bool failed_ = false;
};

}  // namespace qv::api
