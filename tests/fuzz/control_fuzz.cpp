// Fuzzes the control socket's line handling: the input is cut into reads, framed into lines
// and every line decoded as a request and as each kind of reply. A decoded request or reply
// must encode back to a line that decodes to the same thing; no line passes the size limit.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "shared/ControlCodec.h"

namespace {

using namespace qv::control;

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr Method kMethods[] = {Method::resync, Method::reset, Method::reportStatus,
                               Method::getVolumeInformation, Method::listItems};

std::string_view withoutNewline(const std::string& line) {
    check(!line.empty() && line.back() == '\n');
    return std::string_view(line).substr(0, line.size() - 1);
}

void decodeLine(std::string_view line) {
    check(line.size() <= kMaxLineBytes);
    auto request = decodeRequest(line);
    if (auto* method = std::get_if<Method>(&request)) {
        auto again = decodeRequest(withoutNewline(encodeRequest(*method)));
        check(std::holds_alternative<Method>(again) && std::get<Method>(again) == *method);
    }
    for (Method method : kMethods) {
        auto reply = decodeReply(method, line);
        if (auto* value = std::get_if<Reply>(&reply)) {
            auto line2 = encodeReply(*value);
            auto again = decodeReply(method, withoutNewline(line2));
            check(std::holds_alternative<Reply>(again));
            // A second trip must be stable (the first may normalise numbers).
            check(encodeReply(std::get<Reply>(again)) == line2);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, so lines arrive split at every boundary.
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The whole input as one line too, so the decoder sees every byte sequence.
    decodeLine(rest.substr(0, std::min(rest.size(), kMaxLineBytes)));

    LineFramer framer;
    std::string seen;
    while (!rest.empty()) {
        std::string_view piece = rest.substr(0, chunk);
        rest.remove_prefix(piece.size());
        framer.append(piece);
        while (auto line = framer.nextLine()) {
            check(line->find('\n') == std::string::npos);
            decodeLine(*line);
        }
        if (framer.overflowed()) break;
    }
    return 0;
}
