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

namespace {

// An unset text reads "(null)", as "%@" writes a missing value.
std::string orNull(const std::string& s) {
    return s.empty() ? "(null)" : s;
}

// Shows only whether a key is set, never any of its characters nor its length.
std::string maskKey(const std::string& key) {
    return key.empty() ? "(null)" : "********";
}

}  // namespace

std::string QVConfiguration::description() const {
    return fmt::format(
        "<QVConfiguration: {}, app: {} ({}), baseUrl: {}, companyId: {}, apiKey: {}, "
        "apiVersion: {}>",
        static_cast<const void*>(this), orNull(appName), orNull(apiAppIdentifier), orNull(baseUrl),
        orNull(apiCompanyId), maskKey(apiKey), orNull(apiVersion));
}

}  // namespace qv
