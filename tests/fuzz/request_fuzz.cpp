// Fuzzes what the content server parses from a device's request: the path that picks the
// route and the Range header. Any broken invariant aborts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/server/QVByteRange.h"
#include "daemon/server/QVRouteMatcher.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_' || c == '%';
}

void fuzzRoute(std::string_view target) {
    auto token = qv::QVRouteMatcher::matchToken("GET", target);
    auto decoded = qv::QVRouteMatcher::percentDecode(qv::QVRouteMatcher::pathOf(target));
    if (!token) return;
    // A token exists only for a decodable path of exactly "/" token "/" name.
    check(decoded.has_value());
    check(!token->empty());
    for (char c : *token) check(isTokenChar(c));
    check(decoded->rfind("/" + *token + "/", 0) == 0);
    std::string_view name = std::string_view(*decoded).substr(token->size() + 2);
    check(!name.empty());
    check(name.find('/') == std::string_view::npos);
    check(!qv::QVRouteMatcher::matchToken("POST", target));
}

void fuzzRange(std::string_view header, std::uint64_t size) {
    using Kind = qv::QVByteRange::Kind;
    qv::QVByteRange r = qv::QVByteRange::resolve(header, size);
    check(r.size == size);
    std::string cr = r.contentRange();
    switch (r.kind) {
        case Kind::Whole:
            check(r.start == 0 && r.length == size && size > 0);
            break;
        case Kind::Partial:
            check(r.length > 0 && r.start < size && r.length <= size - r.start);
            check(!(r.start == 0 && r.length == size));
            break;
        case Kind::None:
        case Kind::Unsatisfiable:
        case Kind::Multiple:
            check(cr == "bytes */" + std::to_string(size));
            break;
    }
    if (r.kind == Kind::Whole || r.kind == Kind::Partial) {
        check(cr == "bytes " + std::to_string(r.start) + "-" +
                        std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
    if (len < 1) return 0;
    // The first byte picks the file size for the range half; the rest is the text.
    static constexpr std::uint64_t kSizes[] = {
        0, 1, 2, 100, 1000, 524288, 524289, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
    std::uint64_t size = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
    std::string_view text(reinterpret_cast<const char*>(data + 1), len - 1);
    fuzzRoute(text);
    fuzzRange(text, size);
    return 0;
}
