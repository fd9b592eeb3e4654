/*
 * Keeps one configuration for the process behind static accessors. Initialisation checks it, then
 * stores the pointer; until then the text getters answer nullopt and the debug flag reads false.
 * The store has no lock, so initialisation must finish before other threads read.
 */
#include "daemon/startup/QVFoundation.h"

#include <atomic>

namespace qv {

namespace {
// Written once at start-up, before other threads exist; read without a lock afterwards.
std::shared_ptr<const QVConfiguration>& stored() {
    // Constructed on first use, so it is ready even for a caller that runs during static
    // initialisation.
    static std::shared_ptr<const QVConfiguration> configuration;
    return configuration;
}

// Copies the text out of the stored configuration. An unset field therefore comes back as a
// present but empty string; nullopt means only that nothing is stored.
template <typename F>
std::optional<std::string> field(F f) {
    auto c = stored();
    if (!c) return std::nullopt;
    return f(*c);
}
}  // namespace

void QVFoundation::initializeWithConfiguration(std::shared_ptr<QVConfiguration> configuration) {
    // The null test must come first, since the other two read through the pointer.
    if (!configuration || configuration->apiKey.empty() || configuration->apiCompanyId.empty()) {
        throw InternalInconsistencyException(
            "You must set your configuration's `apiKey` and `apiCompanyId` before calling "
            "+[QVFoundation initializeWithConfiguration:]!");
    }
    if (stored()) throw InternalInconsistencyException("QVFoundation is already initialized.");
    stored() = std::move(configuration);
}

std::shared_ptr<const QVConfiguration> QVFoundation::currentConfiguration() {
    return stored();
}

std::optional<std::string> QVFoundation::getBaseUrl() {
    return field([](const QVConfiguration& c) { return c.baseUrl; });
}
std::optional<std::string> QVFoundation::getApiCompanyId() {
    return field([](const QVConfiguration& c) { return c.apiCompanyId; });
}
std::optional<std::string> QVFoundation::getApiKey() {
    return field([](const QVConfiguration& c) { return c.apiKey; });
}
std::optional<std::string> QVFoundation::getApiVersion() {
    return field([](const QVConfiguration& c) { return c.apiVersion; });
}
std::optional<std::string> QVFoundation::getApiProductIdentifier() {
    return field([](const QVConfiguration& c) { return c.apiAppIdentifier; });
}
std::optional<std::string> QVFoundation::getAppName() {
    return field([](const QVConfiguration& c) { return c.appName; });
}
std::optional<std::string> QVFoundation::getBundleId() {
    return field([](const QVConfiguration& c) { return c.bundleId; });
}
bool QVFoundation::isDebugEnabled() {
    auto c = stored();
    return c && c->isDebugEnabled;
}

// Pointers handed out earlier keep their configuration alive; only the store is emptied, so
// initialisation can run again.
void QVFoundation::resetForTesting() {
    stored().reset();
}

}  // namespace qv
