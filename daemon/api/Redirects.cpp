#include "daemon/api/Redirects.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace qv::api {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct Origin {
    std::string host;
    unsigned port = 0;
};

// The host and port of an https URL; nullopt for any other URL.
std::optional<Origin> httpsOrigin(const std::string& text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url || url->scheme_id() != boost::urls::scheme::https || !url->has_authority()) {
        return std::nullopt;
    }
    // No port, or an empty one ("host:"), is the default port; a port that is no number
    // of 1 to 65535 names no origin.
    unsigned port = 443;
    if (url->has_port() && !url->port().empty()) {
        port = url->port_number();
        if (port == 0) return std::nullopt;
    }
    return Origin{lower(std::string(url->encoded_host())), port};
}

}  // namespace

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSameHttpsOrigin(const std::string& from, const std::string& target) {
    const auto a = httpsOrigin(from);
    const auto b = httpsOrigin(target);
    return a && b && !a->host.empty() && a->host == b->host && a->port == b->port;
}

std::string methodAfterRedirect(long status, const std::string& method) {
    if (status == 303 && method != "HEAD") return "GET";
    if ((status == 301 || status == 302) && method == "POST") return "GET";
    return method;
}

std::string urlForLog(const std::string& text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return text;
    boost::urls::url url(*parsed);
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

}  // namespace qv::api
