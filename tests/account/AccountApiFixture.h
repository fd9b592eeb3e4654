#pragma once
// Account tests that talk to the management API stand-in over HTTPS.

#include <string>

#include <nlohmann/json.hpp>

#include "tests/account/AccountFixture.h"
#include "tests/api/StandInProcess.h"

namespace qv::account::support {

// The product identifier of the test configuration: it needs percent-encoding as a segment.
inline constexpr const char* kTestProduct = "self service";
inline constexpr const char* kEncodedTestProduct = "self%20service";

class AccountApiTest : public AccountStoreTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Answers `method path` with `status` and the JSON `body`, replacing earlier routes.
    void answer(const std::string& method, const std::string& path, const nlohmann::json& body,
                int status = 200);
    std::vector<nlohmann::json> requestsTo(const std::string& path) const;

    qv::test::ApiStandIn api_;
};

}  // namespace qv::account::support
