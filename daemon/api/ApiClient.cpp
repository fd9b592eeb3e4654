#include "daemon/api/ApiClient.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "daemon/api/ApiEnvironment.h"
#include "daemon/api/ClientHeaders.h"
#include "daemon/startup/QVFoundation.h"

namespace qv::api {

ApiClient::ApiClient(std::string baseUrl, std::vector<std::string> fixedHeaders)
    : baseUrl_(std::move(baseUrl)),
      fixedHeaders_(std::move(fixedHeaders)),
      headers_(std::make_shared<const std::vector<std::string>>(fixedHeaders_)) {}

ApiClient::Headers ApiClient::headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
}

std::optional<std::string> ApiClient::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void ApiClient::setToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    // Set again at every call, and rarely another.
    if (token_ == token) return;
    token_ = token;
    auto lines = fixedHeaders_;
    lines.push_back("X-Server-Token: " + token);
    headers_ = std::make_shared<const std::vector<std::string>>(std::move(lines));
}

// A path "/api" becomes "/api/", while an empty path stays empty. Only the path is changed, so a
// query keeps its place behind it.
std::string normalisedBaseUrl(const std::string& text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return text;
    boost::urls::url url(*parsed);
    const auto path = url.encoded_path();
    if (!path.empty() && path.back() != '/') url.set_encoded_path(std::string(path) + "/");
    return std::string(url.buffer());
}

ApiClientTable& ApiClientTable::shared() {
    static ApiClientTable table;
    return table;
}

// Version "3" without the token flag gives "3NO".
std::string ApiClientTable::keyFor(const std::string& version, bool includeToken) {
    return version + (includeToken ? "YES" : "NO");
}

namespace {

// A header value may not carry line breaks; anything after one is dropped.
std::string headerSafe(std::string value) {
    // Without the cut, text after a line break would be sent as a header line of its own.
    if (auto cut = value.find_first_of("\r\n"); cut != std::string::npos) value.resize(cut);
    return value;
}

}  // namespace

std::shared_ptr<ApiClient> ApiClientTable::clientFor(const std::string& version,
                                                     bool includeToken) {
    const std::string key = keyFor(version, includeToken);
    // Read before locking, so the token source never runs while the table is held.
    const auto token = currentApiEnvironment().storedToken();
    std::lock_guard lock(mutex_);
    // A new key gets a null pointer here, which the test below fills. Should making the client
    // throw, the null stays and the next lookup tries again.
    auto& client = clients_[key];
    if (!client) {
        std::vector<std::string> headers{
            "Authorization: " + basicAuthorization(QVFoundation::getApiCompanyId().value_or(""),
                                                   QVFoundation::getApiKey().value_or("")),
            "X-Server-protocol-version: " + headerSafe(version),
            "Accept-Language: " + acceptLanguageHeader(preferredLanguages()),
            "User-Agent: " + processUserAgent(),
        };
        client = std::make_shared<ApiClient>(
            normalisedBaseUrl(QVFoundation::getBaseUrl().value_or("")), std::move(headers));
    }
    // Both clients of a version send the token; a cleared token never removes it.
    if (token && !token->empty()) client->setToken(headerSafe(*token));
    return client;
}

void ApiClientTable::resetForTesting() {
    std::lock_guard lock(mutex_);
    // Clients already handed out live on through their shared pointers.
    clients_.clear();
}

}  // namespace qv::api
