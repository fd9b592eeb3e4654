#pragma once
// Holds the one API configuration of the process.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "daemon/startup/QVConfiguration.h"

namespace qv {

// The platform's internal-inconsistency exception: a programming error.
class InternalInconsistencyException : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class QVFoundation {
  public:
    // Throws InternalInconsistencyException without key or company identifier, or when
    // a configuration is stored already.
    static void initializeWithConfiguration(std::shared_ptr<QVConfiguration> configuration);
    static std::shared_ptr<const QVConfiguration> currentConfiguration();

    // Empty before initialisation.
    static std::optional<std::string> getBaseUrl();
    static std::optional<std::string> getApiCompanyId();
    static std::optional<std::string> getApiKey();
    static std::optional<std::string> getApiVersion();
    static std::optional<std::string> getApiProductIdentifier();
    static std::optional<std::string> getAppName();
    static std::optional<std::string> getBundleId();
    static bool isDebugEnabled();

    // Tests only: forget the stored configuration.
    static void resetForTesting();
};

}  // namespace qv
