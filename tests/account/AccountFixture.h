#pragma once
// What the session and service tests share: a temporary root for the settings domain and
// the credential store, a manual main queue, and small recorders for notifications,
// log lines and delegate calls.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/account/QVCredentialStore.h"
#include "daemon/account/QVManagedConfigurationManager.h"
#include "daemon/account/QVSessionManager.h"
#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/SettingsDomain.h"

namespace qv::account::support {

// The temporary root of this test program; set once, before anything reads a path.
const std::string& accountTestRoot();
ManualScheduler& testMainQueue();

// Serves the manual main queue until `done` answers true or `timeout` passes.
bool runMainQueueUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Counts the notifications of one name while it lives.
class NotificationCounter {
  public:
    explicit NotificationCounter(const std::string& name);
    ~NotificationCounter();
    int count() const;

  private:
    NotificationCenter::Token token_;
    std::shared_ptr<int> count_ = std::make_shared<int>(0);
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// Collects every log line while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;

  private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

struct DeterminationResult {
    QVSessionState state;
    std::shared_ptr<const QVSettings> settings;
};

class RecordingSessionDelegate : public QVSessionManagerDelegate {
  public:
    void willDetermineSessionState(QVSessionManager&) override { ++willCount; }
    void sessionManager(QVSessionManager&, QVSessionState state,
                        std::shared_ptr<const QVSettings> settings) override {
        results.push_back({state, std::move(settings)});
    }
    int willCount = 0;
    std::vector<DeterminationResult> results;
};

// A test whose settings domain and credential store start empty.
class AccountStoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    SettingsDomain& domain() { return SettingsDomain::standard(); }
    QVCredentialStore credentials() { return QVCredentialStore::standard(); }
};

}  // namespace qv::account::support
