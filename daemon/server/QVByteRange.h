#pragma once
// The Range header of a file request, resolved against the file's size.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class QVByteRange {
  public:
    enum class Kind {
        None,           // no usable Range (absent, or a unit other than bytes): whole file, 200
        Whole,          // one range that covers the whole file: 200 with Content-Range
        Partial,        // one range inside the file: 206
        Unsatisfiable,  // one range that selects no byte, or one that cannot be parsed: 416
        Multiple,       // two or more ranges, which are not served: 416
    };

    Kind kind = Kind::None;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t size = 0;
    // The positions as the request wrote them (empty when absent), for the log.
    std::string first;
    std::string last;

    // Resolves `header` (the Range field value) against a file of `size` bytes. A last
    // position past the end is clamped to the last byte; a suffix longer than the file
    // means the whole file.
    static QVByteRange resolve(std::string_view header, std::uint64_t size);

    // "bytes 0-99/1000", or "bytes */1000" when no byte is selected.
    std::string contentRange() const;
};

}  // namespace qv
