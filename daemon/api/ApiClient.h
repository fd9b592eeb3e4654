#pragma once
// One HTTP client of the management API per protocol version and include-token flag,
// kept in a process-wide table. A client fixes its base URL and headers when it is made;
// only its token header is refreshed, on every lookup.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AdaptiveMutex.h"

namespace qv::api {

class ApiClient {
  public:
    ApiClient(std::string baseUrl, std::vector<std::string> fixedHeaders);

    // The base URL; a path that does not end in "/" got one.
    const std::string& baseUrl() const { return baseUrl_; }
    using Headers = std::shared_ptr<const std::vector<std::string>>;
    // The headers for the next request: the fixed ones and the token when one was set. One
    // list, shared by the calls until the token changes.
    Headers headers() const;
    std::optional<std::string> token() const;
    void setToken(const std::string& token);

  private:
    const std::string baseUrl_;
    const std::vector<std::string> fixedHeaders_;
    mutable AdaptiveMutex mutex_;
    std::optional<std::string> token_;
    Headers headers_;
};

class ApiClientTable {
  public:
    static ApiClientTable& shared();

    // "%@%@" of version and "YES"/"NO".
    static std::string keyFor(const std::string& version, bool includeToken);

    // The client for the key, made on first use with the configuration of QVFoundation;
    // a non-empty stored token becomes its token header, an empty one leaves it alone.
    std::shared_ptr<ApiClient> clientFor(const std::string& version, bool includeToken);

    // Tests: forget every client, so the next lookup makes new ones.
    void resetForTesting();

  private:
    AdaptiveMutex mutex_;
    std::map<std::string, std::shared_ptr<ApiClient>> clients_;
};

// Appends "/" to a non-empty path that does not end in one; the text unchanged when it
// is no absolute URL.
std::string normalisedBaseUrl(const std::string& url);

}  // namespace qv::api
