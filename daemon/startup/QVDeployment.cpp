/*
 * Collects the API identity from the environment and, as a separate step, validates a base URL.
 * Reading reports no failure of its own: an unreadable key file becomes a line in `problems`, and
 * missing identifiers stay empty. The base URL is taken over unchecked, so checkBaseUrl has to be
 * called on it afterwards.
 */
#include "daemon/startup/QVDeployment.h"

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv {

namespace {

std::string trimmed(const std::string& s) {
    const char* space = " \t\r\n";
    auto b = s.find_first_not_of(space);
    if (b == std::string::npos) return "";
    // For " ab\n", b is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

QVDeployment QVDeployment::fromEnvironment(const std::function<const char*(const char*)>& getenv) {
    auto env = [&](const char* name) -> std::string {
        const char* v = getenv ? getenv(name) : std::getenv(name);
        return v ? v : "";
    };
    QVDeployment d;
    if (std::string url = env("QV_API_BASE_URL"); !url.empty()) d.baseUrl = url;
    d.companyId = trimmed(env("QV_API_COMPANY_ID"));
    d.apiKey = env("QV_API_KEY");
    if (d.apiKey.empty()) {
        if (std::string file = env("QV_API_KEY_FILE"); !file.empty()) {
            std::ifstream in(file, std::ios::binary);
            if (in) {
                std::stringstream ss;
                ss << in.rdbuf();
                d.apiKey = trimmed(ss.str());
            } else {
                d.problems.push_back("🚨 Cannot read the API key file " + file + ": " +
                                     std::strerror(errno));
            }
        }
    }
    return d;
}

std::optional<std::string> checkBaseUrl(std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "it is not an absolute URL (" + parsed.error().message() + ")";
    if (parsed->scheme_id() != boost::urls::scheme::https) {
        return "its scheme is \"" + std::string(parsed->scheme()) + "\", not https";
    }
    if (!parsed->has_authority() || parsed->host().empty()) return "it names no host";
    if (parsed->has_query() || parsed->has_fragment()) return "it has a query or a fragment";
    // A parsed absolute URL is not empty, so back() has a character to read. With query and
    // fragment ruled out, the slash ends the path: "items" resolves against /v1 to /items, but
    // against /v1/ to /v1/items.
    if (url.back() != '/') url += '/';
    return std::nullopt;
}

}  // namespace qv
