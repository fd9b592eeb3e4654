/*
 * Sends a stretch of a file to a socket by the means the platform has, reporting the bytes sent
 * and an errno. One call may send less than `count` without an error, so the caller has to go on
 * from `offset` plus `sent`.
 */
#include "platform/SendFile.h"

#include <cerrno>

#if defined(__linux__)
#include <sys/sendfile.h>
#elif defined(__APPLE__)
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#else
#include <unistd.h>

#include <vector>
#endif

namespace qv {

SendFileResult sendFile(int socketFd, int fileFd, std::uint64_t offset, std::size_t count) {
    SendFileResult result;
#if defined(__linux__)
    // The kernel advances this copy, and the descriptor's own file position stays put.
    off_t off = static_cast<off_t>(offset);
    for (;;) {
        ssize_t n = ::sendfile(socketFd, fileFd, &off, count);
        if (n >= 0) {
            result.sent = static_cast<std::size_t>(n);
            return result;
        }
        if (errno == EINTR) continue;
        result.error = errno;
        return result;
    }
#elif defined(__APPLE__)
    // Goes in as the count wanted and comes back as the bytes sent.
    off_t len = static_cast<off_t>(count);
    int rc = ::sendfile(fileFd, socketFd, static_cast<off_t>(offset), &len, nullptr, 0);
    result.sent = static_cast<std::size_t>(len);
    // macOS reports a partial write together with EAGAIN; the bytes count either way.
    if (rc != 0 && !(errno == EINTR && len > 0)) result.error = errno;
    // An interruption before the first byte is reported as EAGAIN, like a socket that is not
    // ready.
    if (rc != 0 && errno == EINTR && len == 0) result.error = EAGAIN;
    return result;
#else
    // No sendfile: read and write one piece.
    std::vector<char> piece(count < (1u << 20) ? count : (1u << 20));
    // Reads at most 1 MiB per call, without moving the file position.
    ssize_t r = ::pread(fileFd, piece.data(), piece.size(), static_cast<off_t>(offset));
    if (r < 0) {
        result.error = errno;
        return result;
    }
    ssize_t w = ::write(socketFd, piece.data(), static_cast<std::size_t>(r));
    if (w < 0) {
        result.error = errno;
        return result;
    }
    result.sent = static_cast<std::size_t>(w);
    return result;
#endif
}

}  // namespace qv
