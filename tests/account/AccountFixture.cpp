/*
 * Gives the account tests a temporary root, a main queue served by hand, and recorders for
 * notifications and log lines. A global environment installs the root and the queue before the
 * first test and takes them down after the last. Nothing on the queue runs until a test serves it,
 * while recorders guard their data with a mutex because events may come from other threads.
 */
#include "tests/account/AccountFixture.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace qv::account::support {

namespace fs = std::filesystem;

namespace {

class AccountEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        Paths::setRoot(accountTestRoot());
        setMainScheduler(&testMainQueue());
    }
    void TearDown() override {
        // The scheduler is detached before the root folder is removed.
        setMainScheduler(nullptr);
        Log::flush();
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(accountTestRoot(), ec);
    }
};

// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the environment, so it must not be deleted here.
const auto* registered = ::testing::AddGlobalTestEnvironment(new AccountEnvironment());

}  // namespace

const std::string& accountTestRoot() {
    // Removed by the environment's TearDown, after the last test.
    static const auto* root = new qvtest::TempDir("qv-account-");
    return root->path();
}

ManualScheduler& testMainQueue() {
    // Never deleted, so references to the queue stay valid even while statics are destroyed at
    // exit.
    static auto* queue = new ManualScheduler();
    return *queue;
}

// The queue is served before each check, so work already pending counts even with a timeout of
// zero. False means that time ran out.
bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        testMainQueue().runPending();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Network results arrive from the transport's own thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

NotificationCounter::NotificationCounter(const std::string& name) {
    // The observer holds its own shares of the counter and mutex, so a call still running while
    // this object is destroyed touches live memory.
    auto count = count_;
    auto mutex = mutex_;
    token_ = NotificationCenter::defaultCenter().addObserver(
        name, [count, mutex](const std::string&, const Value&) {
            std::lock_guard lock(*mutex);
            ++*count;
        });
}

NotificationCounter::~NotificationCounter() {
    NotificationCenter::defaultCenter().removeObserver(token_);
}

int NotificationCounter::count() const {
    std::lock_guard lock(*mutex_);
    return *count_;
}

LogCapture::LogCapture() {
    auto mutex = mutex_;
    auto lines = lines_;
    Log::setCaptureSink([mutex, lines](const std::string& line) {
        std::lock_guard lock(*mutex);
        lines->push_back(line);
    });
}

LogCapture::~LogCapture() {
    Log::setCaptureSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    // Returns a copy made under the lock, so contains() can search it while new lines are being
    // added.
    std::lock_guard lock(*mutex_);
    return *lines_;
}

bool LogCapture::contains(const std::string& text) const {
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void AccountStoreTest::SetUp() {
    // Work left by an earlier test runs before the keys are removed, so what it writes to them is
    // cleared too; the second pass runs whatever the removals queue.
    testMainQueue().runPending();
    domain().remove(kQVSessionStoreKey);
    domain().remove(kQVManagedConfigurationKey);
    credentials().remove(kQVSessionStoreKey);
    testMainQueue().runPending();
}

void AccountStoreTest::TearDown() {
    testMainQueue().runPending();
}

}  // namespace qv::account::support
