#include "daemon/server/QVPageBuffer.h"

#include <sys/mman.h>

#include <utility>

namespace qv {

QVPageBuffer::QVPageBuffer(std::size_t size) : size_(size) {
    if (size == 0) return;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    // The whole buffer is written at once: map its pages in one call, not one fault each.
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return;  // data_ stays null with a size: ok() reports it
    data_ = static_cast<char*>(p);
}

QVPageBuffer::QVPageBuffer(QVPageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

QVPageBuffer& QVPageBuffer::operator=(QVPageBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

QVPageBuffer::~QVPageBuffer() {
    release();
}

void QVPageBuffer::release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace qv
