#include "daemon/startup/QVConfiguration.h"

#include <fmt/format.h>

namespace qv {

std::shared_ptr<QVConfiguration> QVConfiguration::initEmpty() {
    auto c = std::make_shared<QVConfiguration>();
    // This program's bundle information: its name and identifier.
    c->appName = "com.quorvane.cacheDaemon";
    c->bundleId = "com.quorvane.cacheDaemon";
    c->baseUrl = "https://api.quorvane.com/";
    c->apiVersion = "3";
    return c;
}

std::shared_ptr<QVConfiguration> QVConfiguration::configurationWithBlock(
    const std::function<void(QVConfiguration&)>& block) {
    auto c = initEmpty();
    if (block) block(*c);
    return c;
}

static std::string maskKey(const std::string& key) {
    // Shows only how long the key is, never any of its characters.
    return key.empty() ? "(null)" : std::string(key.size(), '*');
}

std::string QVConfiguration::description() const {
    return fmt::format("<QVConfiguration: {}, app: {} ({}), baseUrl: {}, companyId: {}, apiKey: {}, "
                       "apiVersion: {}>",
                       static_cast<const void*>(this), appName,
                       apiAppIdentifier.empty() ? "(null)" : apiAppIdentifier, baseUrl,
                       apiCompanyId.empty() ? "(null)" : apiCompanyId, maskKey(apiKey), apiVersion);
}

}  // namespace qv
