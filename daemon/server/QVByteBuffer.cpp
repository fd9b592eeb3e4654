/*
 * Allocates the buffer without throwing; a zero size allocates nothing.
 */
#include "daemon/server/QVByteBuffer.h"

#include <new>

namespace qv {

QVByteBuffer::QVByteBuffer(std::size_t size)
    : data_(size ? new (std::nothrow) char[size] : nullptr), size_(size) {}

}  // namespace qv
