/*
 * Keeps the received part of an item's body on disk so that a later transfer can ask for the rest.
 * The constructor decides from the body file and its sidecar whether there is something to
 * continue, the request headers carry that offset, and the answer's head decides between appending
 * and truncating. Body writes follow, and the attempt ends by completing, keeping or discarding.
 * Held bytes count only together with a sidecar that names the same URL and a validator.
 */
#include "daemon/api/PartialDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "platform/Log.h"

namespace qv::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts lower case only, as kHex writes it; an upper-case digit gives -1, so a name not made by
// partialDownloadName is rejected.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The first byte of "bytes FIRST-LAST/LENGTH"; nullopt for anything else.
std::optional<std::int64_t> rangeStart(const std::string& contentRange) {
    constexpr std::string_view unit = "bytes ";
    if (contentRange.compare(0, unit.size(), unit) != 0) return std::nullopt;
    const char* begin = contentRange.data() + unit.size();
    const char* end = contentRange.data() + contentRange.size();
    std::int64_t start = 0;
    const auto [next, error] = std::from_chars(begin, end, start);
    if (error != std::errc() || next == begin || next == end || *next != '-') return std::nullopt;
    return start;
}

std::optional<std::int64_t> sizeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

std::string partialDownloadName(const std::string& itemId) {
    std::string name = kPartialDownloadPrefix;
    // Two digits a byte: "a/" becomes 612f, so a slash in an identifier never reaches the path.
    for (unsigned char c : itemId) {
        name += kHex[c >> 4];
        name += kHex[c & 0xf];
    }
    return name;
}

std::optional<std::string> itemIdOfPartialName(const std::string& name) {
    if (name.rfind(kPartialDownloadPrefix, 0) != 0) return std::nullopt;
    std::string_view hex = std::string_view(name).substr(std::strlen(kPartialDownloadPrefix));
    const std::string_view suffix = kPartialSidecarSuffix;
    // The suffix begins with a dot, which is no hex digit, so removing it cannot cut into an
    // encoded identifier.
    if (hex.size() >= suffix.size() && hex.substr(hex.size() - suffix.size()) == suffix) {
        hex.remove_suffix(suffix.size());
    }
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id += static_cast<char>(high * 16 + low);
    }
    return id;
}

ResumeDecision decideResume(std::int64_t offset, long status, const std::string& contentRange) {
    if (status == 206) {
        // An unreadable range is nullopt and never equals the offset. With 500 bytes held, a range
        // starting at 500 appends and one starting at 0 is refused; with nothing held, any 206 is
        // refused.
        return offset > 0 && rangeStart(contentRange) == offset ? ResumeDecision::Append
                                                                : ResumeDecision::Refuse;
    }
    // Error statuses land here too, so callers have to check for 2xx themselves.
    return ResumeDecision::StartOver;
}

std::string validatorOf(const TransferResult& head) {
    if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0) return head.etag;
    return head.lastModified;
}

PartialDownload::PartialDownload(const std::string& folder, const std::string& itemId,
                                 std::string url)
    : path_((std::filesystem::path(folder) / partialDownloadName(itemId)).string()),
      sidecar_(path_ + kPartialSidecarSuffix),
      url_(std::move(url)) {
    // The sidecar: the validator, then the URL, one a line.
    std::string saved;
    // A missing or unreadable sidecar leaves `saved` empty, which fails the URL check below and
    // discards the partial.
    if (UniqueFd fd(::open(sidecar_.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        if (readWhole(fd.get(), saved, 64 * 1024) != 0) saved.clear();
    }
    const auto firstEnd = saved.find('\n');
    const std::string validator = saved.substr(0, firstEnd);
    // The final newline is part of the comparison, so a sidecar cut short does not match.
    const bool sameUrl = firstEnd != std::string::npos && saved.substr(firstEnd + 1) == url_ + "\n";
    const auto held = sizeOf(path_);
    if (held && *held > 0 && sameUrl && !validator.empty()) {
        offset_ = *held;
        validator_ = validator;
    } else {
        discard();
    }
}

std::vector<std::string> PartialDownload::requestHeaders() const {
    if (offset_ == 0) return {};
    return {"Range: bytes=" + std::to_string(offset_) + "-", "If-Range: " + validator_};
}

bool PartialDownload::begin(const TransferResult& head, const std::string& fileName) {
    begun_ = true;
    if (head.status < 200 || head.status > 299) {
        // The held bytes stay as they are, and write() then accepts the error page without storing
        // it.
        ignoring_ = true;
        return true;
    }
    const auto decision = decideResume(offset_, head.status, head.contentRange);
    if (decision == ResumeDecision::Refuse) {
        log("🚨 QV Error: the store answered the download of {} with the range {}, not from "
            "byte {}; it starts over",
            fileName, head.contentRange, offset_);
        failed_ = true;
        return false;
    }
    appending_ = decision == ResumeDecision::Append;
    // O_APPEND continues after the held bytes; O_TRUNC drops them before the new body arrives.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (appending_ ? O_APPEND : O_TRUNC);
    fd_.reset(::open(path_.c_str(), flags, 0600));
    if (!fd_) {
        log("🚨 QV Error: cannot create a download file {}: {}", path_, std::strerror(errno));
        failed_ = true;
        return false;
    }
    if (appending_) {
        log("Resuming the download of {} from byte {}", fileName, offset_);
        return true;
    }
    // A new body: what a later attempt may continue it with is this answer's validator.
    validator_ = validatorOf(head);
    ::unlink(sidecar_.c_str());
    // The old sidecar is already gone, so new bytes are never paired with the previous validator.
    // If the process stops before the new one is written, the next constructor discards the body.
    if (!validator_.empty()) {
        UniqueFd fd(::open(sidecar_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || writeWhole(fd.get(), validator_ + "\n" + url_ + "\n") != 0 || fd.close() != 0) {
            ::unlink(sidecar_.c_str());
            // The transfer itself goes on; the empty validator only makes keepOrDiscard remove the
            // partial if it breaks.
            validator_.clear();
        }
    }
    return true;
}

bool PartialDownload::write(const char* data, std::size_t size) {
    if (ignoring_) return true;
    if (failed_ || !fd_) return false;
    if (writeWhole(fd_.get(), std::string_view(data, size)) == 0) return true;
    // Stays set, so later writes are refused and the file, which may end in a torn block, is
    // neither completed nor kept.
    failed_ = true;
    return false;
}

bool PartialDownload::complete(const TransferResult& result, const std::string& fileName) {
    // An empty body never opened the file.
    if (!begun_ && !begin(result, fileName)) return false;
    // The close result counts as well, since a write error may be reported only there. The sidecar
    // is removed only after a successful close, leaving the body file for the caller to take.
    if (failed_ || !fd_ || fd_.close() != 0) return false;
    ::unlink(sidecar_.c_str());
    return true;
}

void PartialDownload::keepOrDiscard() {
    const auto held = sizeOf(path_);
    // An attempt that ended before any answer, or with an error page, has not set failed_, so
    // bytes from an earlier attempt survive it. A refused range has set it, and they go.
    if (failed_ || validator_.empty() || !held || *held == 0) return discard();
    fd_.reset();
}

// Also called by the constructor when neither file may exist; the unlink results are ignored for
// that reason.
void PartialDownload::discard() {
    fd_.reset();
    ::unlink(path_.c_str());
    ::unlink(sidecar_.c_str());
}

}  // namespace qv::api
