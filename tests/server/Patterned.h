#pragma once
// File contents for the server tests, and the shared fixtures they use.

#include <cstdint>
#include <string>

#include "tests/support/TestSupport.h"

namespace qv {

using qvtest::LogCapture;
using qvtest::TempDir;

// Bytes that differ by position, so that an offset error changes the content.
inline std::string patterned(std::uint64_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (std::uint64_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

}  // namespace qv
