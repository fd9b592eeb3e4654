#pragma once
// A management API client wired to the stand-in: a temporary root, a configuration that
// points at the stand-in, a manual main queue, a fake token store and a captured log.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/api/QVAPI.h"
#include "platform/ManualScheduler.h"
#include "tests/api/StandInProcess.h"

namespace qv::test {

// What the blocks of one call received.
struct Outcome {
    int calls = 0;
    bool beforeReturn = false;  // a block ran before execute() returned
    std::optional<nlohmann::json> answer;
    std::optional<QVFailureDictionary> failure;
};

class ApiFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the main queue until `done` answers true (or ten seconds pass).
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Executes and waits for the outcome; then lets the queue run once more, so that a
    // second call of a block would be seen.
    Outcome run(const QVApiRequest& request);

    void setToken(std::optional<std::string> token);
    std::vector<std::string> logLines();
    // The request recorded by the stand-in; fails the test when the count is not one.
    nlohmann::json onlyRequest();

    qvtest::TempDir root_;
    ApiStandIn api_;
    ManualScheduler main_;
    std::string cacheFolder_;
    std::vector<std::pair<std::string, unsigned>> permissionCalls_;

  private:
    std::mutex mutex_;
    std::optional<std::string> token_;
    std::vector<std::string> lines_;
};

}  // namespace qv::test
