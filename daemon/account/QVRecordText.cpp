/*
 * Text helpers that work on copies, byte by byte, plus a URL check that hands back the text
 * unchanged.
 */
#include "daemon/account/QVRecordText.h"

#include <cctype>

#include <boost/url/parse.hpp>

namespace qv::account::record_text {

std::string lowercased(const std::string& text) {
    std::string out = text;
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold
    // for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmedBlanks(const std::string& text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::optional<std::string> parsedUrl(const std::string& text) {
    // An empty text names no resource, so it is no URL either.
    if (text.empty() || !boost::urls::parse_uri_reference(text)) return std::nullopt;
    return text;
}

}  // namespace qv::account::record_text
