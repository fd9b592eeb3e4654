#include "daemon/api/ResponseHandling.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace qv::api {

// Statuses with a wording of their own are matched first; the rest fall back to their hundred. So
// 404 gives "not found", 418 gives "client error", and 0 or 600 gives "unknown".
std::string localizedReason(long status) {
    switch (status) {
        case 100:
            return "continue";
        case 101:
            return "switching protocols";
        case 200:
            return "no error";
        case 201:
            return "created";
        case 202:
            return "accepted";
        case 203:
            return "non-authoritative information";
        case 204:
            return "no content";
        case 205:
            return "reset content";
        case 206:
            return "partial content";
        case 300:
            return "multiple choices";
        case 301:
            return "moved permanently";
        case 302:
            return "found";
        case 303:
            return "see other";
        case 304:
            return "not modified";
        case 305:
            return "needs proxy";
        case 307:
            return "temporarily redirected";
        case 308:
            return "permanently redirected";
        case 400:
            return "bad request";
        case 401:
            return "unauthorized";
        case 402:
            return "payment required";
        case 403:
            return "forbidden";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 406:
            return "unacceptable";
        case 407:
            return "proxy authentication required";
        case 408:
            return "request timed out";
        case 409:
            return "conflict";
        case 410:
            return "no longer exists";
        case 411:
            return "length required";
        case 412:
            return "precondition failed";
        case 413:
            return "request too large";
        case 414:
            return "requested URL too long";
        case 415:
            return "unsupported media type";
        case 416:
            return "requested range not satisfiable";
        case 417:
            return "expectation failed";
        case 429:
            return "too many requests";
        case 500:
            return "internal server error";
        case 501:
            return "unimplemented";
        case 502:
            return "bad gateway";
        case 503:
            return "service unavailable";
        case 504:
            return "gateway timed out";
        case 505:
            return "unsupported version";
        default:
            break;
    }
    if (status >= 100 && status < 200) return "informational";
    if (status >= 200 && status < 300) return "success";
    if (status >= 300 && status < 400) return "redirected";
    if (status >= 400 && status < 500) return "client error";
    if (status >= 500 && status < 600) return "server error";
    return "unknown";
}

// transportError() builds on this list: a code added here is also reported as -1005 unless its
// switch names the code as well.
bool isConnectionLost(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// The kind starts as unknown, becomes -1005 for a lost connection, and is then replaced if the
// switch names the code. CURLE_RECV_ERROR, for example, reaches the default branch and keeps
// -1005. Call it only for a failed transfer: CURLE_OK would come out as the unknown error.
QVError transportError(int curlCode) {
    // The URL-loading error codes and texts the rest of the system knows.
    struct Kind {
        long code;
        const char* text;
    };
    Kind kind{-1, "An unknown error occurred."};
    if (isConnectionLost(curlCode)) kind = {-1005, "The network connection was lost."};
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            kind = {-1002, "unsupported URL"};
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = {-1003, "A server with the specified hostname could not be found."};
            break;
        case CURLE_COULDNT_CONNECT:
            kind = {-1004, "Could not connect to the server."};
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = {-1001, "The request timed out."};
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            kind = {-1202, "The certificate for this server is invalid."};
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            kind = {-1200,
                    "An SSL error has occurred and a secure connection to the server "
                    "cannot be made."};
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            kind = {-1007, "too many HTTP redirects"};
            break;
        // libcurl returns these when one of the program's own callbacks stops the transfer, so
        // they count as a cancellation and not as a network failure.
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            kind = {-999, "cancelled"};
            break;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
            kind = {-1, "An unknown error occurred."};
            break;
        default:
            break;
    }
    return QVError{kQVURLErrorDomain, kind.code, kind.text};
}

// The error code is -1011 for every status; the status itself appears only in the text, as in
// "Request failed: not found (404)".
QVError statusError(long status) {
    return QVError{kQVResponseErrorDomain, -1011,
                   fmt::format("Request failed: {} ({})", localizedReason(status), status)};
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "Application/JSON; charset=UTF-8" -> {"application/json", "utf-8"}.
std::pair<std::string, std::string> splitContentType(std::string_view header) {
    const auto semi = header.find(';');
    std::string mime = lower(trim(header.substr(0, semi)));
    std::string charset;
    if (semi != std::string_view::npos) {
        const std::string_view rest = header.substr(semi + 1);
        std::size_t start = 0;
        while (start < rest.size()) {
            auto end = std::min(rest.find(';', start), rest.size());
            const std::string_view param = trim(rest.substr(start, end - start));
            if (lower(param.substr(0, 8)) == "charset=") {
                std::string_view value = trim(param.substr(8));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                charset = lower(value);
            }
            start = end + 1;
        }
    }
    return {mime, charset};
}

// The lead byte tells how many continuation bytes must follow. 0x80 to 0xC1 and anything above
// 0xF4 cannot start a character, so they fail at once.
bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so the loop below stays inside the
        // string. For E2 82 at the very end, 2 bytes remain and extra is 2, so the text is
        // rejected as cut off.
        if (s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Each Latin-1 byte is its own code point, so this cannot fail. Bytes from 0x80 up need two UTF-8
// bytes: E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
std::string latin1ToUtf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The body as UTF-8 text; nullopt when it is not text in its charset.
bool isLatin1(const std::string& charset) {
    return charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252";
}

std::optional<std::string> bodyAsUtf8(const std::string& body, const std::string& charset) {
    if (isLatin1(charset)) return latin1ToUtf8(body);
    if (!validUtf8(body)) return std::nullopt;
    return body;
}

}  // namespace

Judgement judgeApiResponse(const TransferResult& result) {
    Judgement j;
    if (result.curlCode != CURLE_OK) {
        j.error = transportError(result.curlCode);
        return j;
    }
    if (result.status < 200 || result.status > 299) {
        j.error = statusError(result.status);
        return j;
    }
    const auto [mime, charset] = splitContentType(result.contentType);
    if (!result.body.empty() && mime != "application/json" && mime != "text/json" &&
        mime != "text/javascript") {
        j.error = QVError{kQVResponseErrorDomain, -1016,
                          fmt::format("Request failed: unacceptable content-type: {}",
                                      mime.empty() ? "(null)" : mime)};
        return j;
    }
    j.ok = true;
    if (result.body.empty() || result.body == " ") return j;
    // The body as UTF-8, parsed where it is when it is so already.
    std::string converted;
    if (isLatin1(charset)) {
        converted = latin1ToUtf8(result.body);
    } else if (!validUtf8(result.body)) {
        return j;
    }
    auto parsed =
        nlohmann::json::parse(isLatin1(charset) ? converted : result.body, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        j.ok = false;
        j.error = QVError{kQVJSONErrorDomain, 3840,
                          "The data couldn’t be read because it isn’t in the correct format."};
        return j;
    }
    j.answer = std::move(parsed);
    return j;
}

// The type is split off but not checked, so an HTML error page is logged too. A body that cannot
// be decoded gives "(null)", just like a missing response.
std::string bodyTextForLog(const TransferResult& result) {
    if (result.status == 0) return "(null)";
    const auto [mime, charset] = splitContentType(result.contentType);
    (void)mime;
    auto text = bodyAsUtf8(result.body, charset);
    return text ? *text : "(null)";
}

}  // namespace qv::api
