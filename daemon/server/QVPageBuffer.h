#pragma once
// Memory for the bytes of one small file answer, taken straight from the system and given
// back as soon as the answer is sent, so that a burst of requests leaves nothing behind in
// the allocator's arenas.

#include <cstddef>
#include <string_view>

namespace qv {

class QVPageBuffer {
  public:
    QVPageBuffer() = default;
    // `size` bytes of zeroed memory; an empty buffer when the system refuses (ok() false).
    explicit QVPageBuffer(std::size_t size);
    QVPageBuffer(QVPageBuffer&& o) noexcept;
    QVPageBuffer& operator=(QVPageBuffer&& o) noexcept;
    QVPageBuffer(const QVPageBuffer&) = delete;
    QVPageBuffer& operator=(const QVPageBuffer&) = delete;
    ~QVPageBuffer();

    bool ok() const { return data_ != nullptr || size_ == 0; }
    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

  private:
    void release();

    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qv
