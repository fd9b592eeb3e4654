#pragma once
// The bytes of one small file answer: heap memory that is not zeroed first, since the file's
// bytes overwrite it at once. (Memory mapped per answer would be given back sooner, but
// unmapping it costs every worker thread a TLB flush: a third of the throughput.)

#include <cstddef>
#include <memory>
#include <string_view>

namespace qv {

class QVByteBuffer {
  public:
    QVByteBuffer() = default;
    // `size` bytes, uninitialised; ok() is false when the memory is not available.
    explicit QVByteBuffer(std::size_t size);

    bool ok() const { return data_ != nullptr || size_ == 0; }
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace qv
