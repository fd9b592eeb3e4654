#include "tests/account/AccountApiFixture.h"

#include <cstdlib>

#include "daemon/api/ApiClient.h"
#include "daemon/startup/QVFoundation.h"

namespace qv::account::support {

void AccountApiTest::SetUp() {
    AccountStoreTest::SetUp();
    ::setenv("QV_CA_FILE", api_.caFile().c_str(), 1);
    // Drops the configuration of an earlier test before the new one is set.
    QVFoundation::resetForTesting();
    QVFoundation::initializeWithConfiguration(
        QVConfiguration::configurationWithBlock([this](QVConfiguration& c) {
            c.baseUrl = api_.baseUrl();
            c.apiCompanyId = "123456";
            c.apiKey = "abcdefgh";
            c.apiAppIdentifier = kTestProduct;
        }));
    api::ApiClientTable::shared().resetForTesting();
}

// The predicate below never answers true, so the queue is served for the full 50 ms.
void AccountApiTest::TearDown() {
    // Deliveries still in flight must not reach the next test.
    runMainQueueUntil([] { return false; }, std::chrono::milliseconds(50));
    QVFoundation::resetForTesting();
    ::unsetenv("QV_CA_FILE");
    AccountStoreTest::TearDown();
}

void AccountApiTest::answer(const std::string& method, const std::string& path,
                            const nlohmann::json& body, int status) {
    // The list holds a single route object, so a second call leaves only its own route.
    api_.setRoutes(nlohmann::json::array(
        {{{"method", method}, {"path", path}, {"status", status}, {"body", body}}}));
}

std::vector<nlohmann::json> AccountApiTest::requestsTo(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : api_.requests()) {
        if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
}

}  // namespace qv::account::support
