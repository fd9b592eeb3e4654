#pragma once
// Decides how one cached file answers a request: its headers, its bytes, or the failure
// answer. The bytes themselves are written by the connection (QVServerSession).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/QVByteRange.h"
#include "platform/File.h"

namespace qv {

class QVFileSender {
  public:
    // A file larger than this that cannot be opened is logged as a failed read channel,
    // a smaller one with the open's error.
    static constexpr std::uint64_t kStreamThreshold = 524288;

    struct Answer {
        bool isFile = false;
        unsigned status = 0;       // 200, 206, or the failure status (404, 416, 500)
        std::string body;          // the failure text
        std::string contentRange;  // empty when none
        std::string contentType;
        std::string contentDisposition;
        std::string fileName;
        // A file: the open descriptor (owned) and the part to send.
        UniqueFd fd;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    // Prepares the answer for the file at `path` with the request's Range header (nullopt
    // when the request has none). Opens the file, whose bytes the connection sends with
    // sendfile. Failures are logged with the lines of the server and give a text answer.
    static Answer prepare(const std::string& path, const std::optional<std::string_view>& range);

    // "." and ".." resolved, duplicate and trailing separators removed.
    static std::string standardizePath(std::string_view path);
    static std::string lastPathComponent(std::string_view path);
};

}  // namespace qv
