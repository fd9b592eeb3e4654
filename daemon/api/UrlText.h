#pragma once
// What a URL's text may hold as it is, for the checks that spare a call a full parse.

#include <array>
#include <string_view>

namespace qv::api {

// A character of a path or query that needs no escape (RFC 3986 pchar, "/" and "?"); the
// percent sign, which starts one, is not among them.
inline bool isPlainPathCharacter(unsigned char c) {
    static const auto allowed = [] {
        std::array<bool, 256> table{};
        for (unsigned char a :
             std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                              "-._~!$&'()*+,;=:@/?"))
            table[a] = true;
        return table;
    }();
    return allowed[c];
}

}  // namespace qv::api
