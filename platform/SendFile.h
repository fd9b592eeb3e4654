#pragma once
// Copies file bytes straight to a socket, without passing them through user memory.

#include <cstddef>
#include <cstdint>

namespace qv {

struct SendFileResult {
    std::size_t sent = 0;  // bytes written to the socket by this call
    int error = 0;         // 0, or the errno that stopped the call (EAGAIN: the socket is full)
};

// Sends up to `count` bytes of `fileFd` from `offset` to the socket `socketFd`. With a
// non-blocking socket it returns early with EAGAIN once the socket buffer is full. A result
// of 0 bytes without error means the file ended before `offset + count`.
SendFileResult sendFile(int socketFd, int fileFd, std::uint64_t offset, std::size_t count);

}  // namespace qv
