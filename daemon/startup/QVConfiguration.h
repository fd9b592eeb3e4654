#pragma once
// The management API identity of this deployment.

#include <functional>
#include <memory>
#include <string>

namespace qv {

class QVConfiguration {
  public:
    // Runs initEmpty, then calls the block once with the new configuration.
    static std::shared_ptr<QVConfiguration> configurationWithBlock(
        const std::function<void(QVConfiguration&)>& block);
    // The defaults alone (initEmpty).
    static std::shared_ptr<QVConfiguration> initEmpty();

    std::string appName;   // "Quorvane" after start-up
    std::string bundleId;  // "com.quorvane.cacheDaemon"
    std::string baseUrl;   // https, ending in "/"
    std::string apiCompanyId;
    std::string apiKey;
    std::string apiVersion = "3";
    std::string apiAppIdentifier;
    bool isDebugEnabled = false;

    // Never contains the API key.
    std::string description() const;
};

}  // namespace qv
