/*
 * Turns a path and an optional Range header into an Answer: either an open descriptor with the
 * offset and length to send, or a status with a short text. The path is first standardized by its
 * text alone, then opened, and type and size are checked on what was opened before the range is
 * resolved. The descriptor moves into the Answer only when all checks pass; on a failure it closes
 * on return.
 */
#include "daemon/server/QVFileSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "daemon/server/QVHttpHeaders.h"
#include "daemon/server/QVMimeType.h"
#include "platform/Log.h"

namespace qv {

namespace {

constexpr const char* kNotFound = "Requested file not found";
constexpr const char* kUnsatisfiable = "Requested range not satisfiable";
constexpr const char* kUnreadable = "The requested file could not be read";

// Leaves isFile false and the descriptor empty, which tells a failure from a file.
QVFileSender::Answer textAnswer(unsigned status, const char* body, std::string contentRange = {}) {
    QVFileSender::Answer a;
    a.status = status;
    a.body = body;
    a.contentRange = std::move(contentRange);
    return a;
}

}  // namespace

// Works on the text only, without asking the file system: "/a/./b//../c" gives "/a/c", even if b
// is a symbolic link. A standard path is copied unchanged, any other is rebuilt from its segments.
std::string QVFileSender::standardizePath(std::string_view path) {
    // A cached file's path is nearly always standard already: no empty, "." or ".." segment.
    const auto standard = [path] {
        // "/" is standard although it ends in a slash; the empty path is not, and comes out as "."
        // below.
        if (path.empty() || path == "/") return !path.empty();
        if (path.back() == '/') return false;
        for (std::size_t i = 0; i < path.size();) {
            std::size_t j = path.find('/', i);
            if (j == std::string_view::npos) j = path.size();
            const std::string_view part = path.substr(i, j - i);
            // An empty part at index 0 is just what precedes the leading slash, so it is allowed.
            if ((part.empty() && i > 0) || part == "." || part == "..") return false;
            i = j + 1;
        }
        return true;
    };
    if (standard()) return std::string(path);
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes the segment before it. With none to remove it is dropped from an
            // absolute path ("/../a" gives "/a") and kept in a relative one ("../../a" stays as it
            // is).
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string QVFileSender::lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    // The root has no component after its slash and is returned whole: "/" gives "/", while
    // "/a/b/" gives "b".
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

QVFileSender::Answer QVFileSender::prepare(const std::string& path,
                                           const std::optional<std::string_view>& range) {
    std::string standardized = standardizePath(path);

    // Opened first, and the size taken from the open file, so that the headers describe the
    // bytes that will be sent even if the entry is replaced meanwhile. A symbolic link is not
    // followed, and a FIFO does not block the open; the entry itself is examined only when
    // the open fails, to tell why.
    struct stat st {};
    UniqueFd fd(
        ::open(standardized.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Saved at once, because lstat and the logging below may overwrite errno.
    const int openError = fd ? 0 : errno;
    if (fd && ::fstat(fd.get(), &st) != 0) {
        log("QV Error: fileReadError {}", std::strerror(errno));
        return textAnswer(500, kUnreadable);
    }
    if (!fd && ::lstat(standardized.c_str(), &st) != 0) {
        log("QV Error: The filetype of the file {} could not be read.", lastPathComponent(path));
        return textAnswer(404, kNotFound);
    }
    // `st` comes from fstat when the open succeeded and from lstat when it failed, so these checks
    // cover both. A link in the last position fails the open, shows up as a link here and ends in
    // the 404 for non-regular files.
    if (S_ISDIR(st.st_mode)) {
        log("QV Error: The requested path points to a directory, not to a file. {}", path);
        return textAnswer(404, kNotFound);
    }
    if (!S_ISREG(st.st_mode)) {
        log("QV Error: Could not access file. {}", standardized);
        return textAnswer(404, kNotFound);
    }
    if (!fd) {
        // A regular file that could not be opened (its permissions, or no descriptor left).
        if (static_cast<std::uint64_t>(st.st_size) > kStreamThreshold)
            log("QV Error: There was an error releasing the file read channel. 01");
        else
            log("QV Error: fileReadError {}", std::strerror(openError));
        return textAnswer(500, kUnreadable);
    }

    auto size = static_cast<std::uint64_t>(st.st_size);
    // Without a header the kind stays None, which selects the whole file below.
    QVByteRange r;
    if (range) r = QVByteRange::resolve(*range, size);
    if (r.kind == QVByteRange::Kind::Multiple) {
        log("QV Error: Multiple range (multipart/byte-range) responses are not implemented. {}",
            path);
        return textAnswer(416, kUnsatisfiable, r.contentRange());
    }
    if (r.kind == QVByteRange::Kind::Unsatisfiable) {
        log("QV Error: The requested byte-range {}-{} / {} could not be satisfied. {}", r.first,
            r.last, size, standardized);
        return textAnswer(416, kUnsatisfiable, r.contentRange());
    }

    // For a file of 1000 bytes, "bytes=200-299" gives 206, offset 200 and length 100. A range
    // covering all of it gives 200, but still with a Content-Range.
    Answer a;
    a.fd = std::move(fd);
    a.isFile = true;
    a.status = r.kind == QVByteRange::Kind::Partial ? 206 : 200;
    if (r.kind != QVByteRange::Kind::None) a.contentRange = r.contentRange();
    a.offset = r.kind == QVByteRange::Kind::None ? 0 : r.start;
    a.length = r.kind == QVByteRange::Kind::None ? size : r.length;
    a.contentType = QVMimeType::contentTypeForPath(standardized);
    std::string fileName = lastPathComponent(path);
    // Built before the name is moved into the Answer on the next line.
    a.contentDisposition = QVHttpHeaders::contentDisposition(fileName);
    a.fileName = std::move(fileName);
    return a;
}

}  // namespace qv
