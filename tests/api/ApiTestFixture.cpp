#include "tests/api/ApiTestFixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "daemon/api/ApiClient.h"
#include "daemon/api/ApiEnvironment.h"
#include "daemon/startup/QVFoundation.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace qv::test {

void ApiFixture::SetUp() {
    Paths::setRoot(root_.path());
    ::setenv("QV_CA_FILE", api_.caFile().c_str(), 1);
    // These variables take precedence over LANG, so a value from the developer's shell would win
    // over the "C" set next.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C", 1);
    QVFoundation::resetForTesting();
    QVFoundation::initializeWithConfiguration(
        QVConfiguration::configurationWithBlock([this](QVConfiguration& c) {
            c.baseUrl = api_.baseUrl();
            c.apiCompanyId = "123456";
            c.apiKey = "abcdefgh";
        }));
    api::ApiClientTable::shared().resetForTesting();
    setMainScheduler(&main_);
    cacheFolder_ = root_.path() + "/volume/CacheItems";
    api::ApiEnvironment environment;
    environment.storedToken = [this] {
        std::lock_guard lock(mutex_);
        return token_;
    };
    // Stands in for the settings store, which makes the folder with mode 700 when missing.
    environment.cacheFolderPath = [this] {
        if (!std::filesystem::exists(cacheFolder_)) {
            std::filesystem::create_directories(cacheFolder_);
            ::chmod(cacheFolder_.c_str(), 0700);
        }
        return cacheFolder_;
    };
    environment.setPermissions = [this](const std::string& path, unsigned mode) {
        {
            std::lock_guard lock(mutex_);
            permissionCalls_.emplace_back(path, mode);
        }
        return ::chmod(path.c_str(), mode) == 0;
    };
    api::setApiEnvironment(environment);
    Log::setCaptureSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

// The predicate is never true, so the pump lasts its full 50 ms. The hooks that capture this are
// cleared after it, not before.
void ApiFixture::TearDown() {
    // Deliveries still in flight must not reach this test's queue after it is gone.
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    Log::setCaptureSink(nullptr);
    api::setApiEnvironment(std::nullopt);
    setMainScheduler(nullptr);
    QVFoundation::resetForTesting();
    ::unsetenv("QV_CA_FILE");
}

// The queue runs before the predicate is asked, and the deadline is checked last, so even a zero
// time-out gives queued work one chance.
bool ApiFixture::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        main_.runPending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Both blocks share one counter, so an answer followed by a failure shows as two calls. The state
// is shared, not local, because a block may still run after a time-out here.
Outcome ApiFixture::run(const QVApiRequest& request) {
    auto outcome = std::make_shared<Outcome>();
    auto returned = std::make_shared<bool>(false);
    QVAPI::execute(
        request,
        [outcome, returned](const std::optional<nlohmann::json>& answer) {
            ++outcome->calls;
            outcome->beforeReturn = !*returned;
            outcome->answer = answer;
        },
        [outcome, returned](const QVFailureDictionary& failure) {
            ++outcome->calls;
            outcome->beforeReturn = !*returned;
            outcome->failure = failure;
        });
    *returned = true;
    EXPECT_TRUE(pumpUntil([&] { return outcome->calls > 0; })) << "no block was called";
    main_.runPending();
    return *outcome;
}

void ApiFixture::setToken(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::vector<std::string> ApiFixture::logLines() {
    // The sink takes mutex_ itself, so flushing with the mutex held could deadlock.
    Log::flush();
    std::lock_guard lock(mutex_);
    return lines_;
}

nlohmann::json ApiFixture::onlyRequest() {
    auto requests = api_.requests();
    EXPECT_EQ(requests.size(), 1u);
    // The check above does not end the test, so an empty list must still yield a value.
    return requests.empty() ? nlohmann::json::object() : requests.back();
}

}  // namespace qv::test
