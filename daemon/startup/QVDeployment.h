#pragma once
// The deployment's API identity, as the service manager hands it to the daemon in its
// environment: QV_API_BASE_URL, QV_API_COMPANY_ID, QV_API_KEY or QV_API_KEY_FILE.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct QVDeployment {
    std::optional<std::string> baseUrl;  // none: the configuration's built-in base URL
    std::string companyId;
    std::string apiKey;
    std::vector<std::string> problems;  // lines to log, e.g. an unreadable key file

    // Reads the identity through `getenv` (the process environment unless a test passes
    // another). The key comes from QV_API_KEY, else from the file named by QV_API_KEY_FILE
    // (its surrounding white space removed).
    static QVDeployment fromEnvironment(
        const std::function<const char*(const char*)>& getenv = nullptr);
};

// Checks a base URL of the management API. Answers the reason when it is not an absolute
// https URL with a host; otherwise none, and `url` ends in "/" (added when missing, since
// endpoints are resolved relative to it).
std::optional<std::string> checkBaseUrl(std::string& url);

}  // namespace qv
