/*
 * Tests how a configuration is built and described, and how one is installed for the whole
 * process. A block fills in a configuration object, which is then handed to a process-wide holder
 * whose static getters read from it. The holder accepts one complete configuration and refuses a
 * second, so the tests that touch it reset it around each case. Refusals are checked by exception
 * type and exact message.
 */
#include "daemon/startup/QVConfiguration.h"

#include <gtest/gtest.h>

#include <regex>

#include "daemon/startup/QVFoundation.h"

namespace {

using qv::InternalInconsistencyException;
using qv::QVConfiguration;
using qv::QVFoundation;

// Sets every field the tests read back except isDebugEnabled, which keeps its default. Company and
// key are parameters because initialisation depends on them.
std::shared_ptr<QVConfiguration> deployment(const std::string& company, const std::string& key) {
    return QVConfiguration::configurationWithBlock([&](QVConfiguration& c) {
        c.apiCompanyId = company;
        c.apiKey = key;
        c.baseUrl = "https://api.example.test/v3/";
        c.apiAppIdentifier = "caching";
        c.appName = "Quorvane";
        c.bundleId = "com.quorvane.cacheDaemon";
        c.apiVersion = "3";
    });
}

// The block runs once, after the defaults, so what it leaves alone keeps its default.
TEST(QVConfiguration, BlockRunsOnceAfterTheDefaults) {
    int calls = 0;
    std::string versionSeen;
    auto c = QVConfiguration::configurationWithBlock([&](QVConfiguration& m) {
        ++calls;
        // Read before the block assigns anything, so "3" can only come from a default already in
        // place; checking after the call would not prove that order.
        versionSeen = m.apiVersion;
        m.apiCompanyId = "123456";
    });
    auto empty = QVConfiguration::initEmpty();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(versionSeen, "3");
    EXPECT_EQ(c->apiCompanyId, "123456");
    EXPECT_EQ(c->apiVersion, "3");
    EXPECT_EQ(c->appName, empty->appName);
    EXPECT_EQ(c->bundleId, empty->bundleId);
    EXPECT_FALSE(empty->appName.empty());
    EXPECT_EQ(empty->baseUrl.rfind("https://", 0), 0u);
    EXPECT_EQ(empty->baseUrl.back(), '/');
    EXPECT_TRUE(empty->apiKey.empty());
    EXPECT_TRUE(empty->apiCompanyId.empty());
    EXPECT_TRUE(empty->apiAppIdentifier.empty());
    EXPECT_FALSE(empty->isDebugEnabled);
}

TEST(QVConfiguration, DescriptionShowsTheIdentityButNeverTheKey) {
    // The last two keys overlap text that is rightly shown: "caching1" extends the identifier
    // "caching", and "12345678" extends the company id "123456". Searching for the whole key keeps
    // those visible parts from counting as a leak.
    for (const std::string key : {"k3Y9xQ2z", "AAAAAAAA", "caching1", "12345678"}) {
        auto c = deployment("123456", key);
        std::string text = c->description();
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        // regex_match must cover the entire text, so an extra field would fail too. The key's
        // place accepts any non-empty text without a comma, leaving the form of the mask open.
        EXPECT_TRUE(std::regex_match(
            text, std::regex("<QVConfiguration: 0x[0-9a-f]+, app: Quorvane \\(caching\\), "
                             "baseUrl: https://api\\.example\\.test/v3/, companyId: 123456, "
                             "apiKey: [^,]+, apiVersion: 3>")))
            << text;
    }
}

// The installed configuration outlives a test, and a second initialisation throws, so it is
// cleared both before and after each one.
class QVFoundationTest : public ::testing::Test {
  protected:
    void SetUp() override { QVFoundation::resetForTesting(); }
    void TearDown() override { QVFoundation::resetForTesting(); }
};

TEST_F(QVFoundationTest, EveryGetterIsEmptyBeforeInitialisation) {
    EXPECT_EQ(QVFoundation::currentConfiguration(), nullptr);
    EXPECT_FALSE(QVFoundation::getBaseUrl());
    EXPECT_FALSE(QVFoundation::getApiCompanyId());
    EXPECT_FALSE(QVFoundation::getApiKey());
    EXPECT_FALSE(QVFoundation::getApiVersion());
    EXPECT_FALSE(QVFoundation::getApiProductIdentifier());
    EXPECT_FALSE(QVFoundation::getAppName());
    EXPECT_FALSE(QVFoundation::getBundleId());
    EXPECT_FALSE(QVFoundation::isDebugEnabled());
}

TEST_F(QVFoundationTest, RefusesAConfigurationWithoutKeyOrCompany) {
    const std::pair<std::string, std::string> incomplete[] = {
        {"123456", ""}, {"", "k3Y9xQ2z"}, {"", ""}};
    for (const auto& [company, key] : incomplete) {
        try {
            QVFoundation::initializeWithConfiguration(deployment(company, key));
            ADD_FAILURE() << "accepted company '" << company << "' key '" << key << "'";
        } catch (const InternalInconsistencyException& e) {
            EXPECT_STREQ(e.what(),
                         "You must set your configuration's `apiKey` and `apiCompanyId` before "
                         "calling +[QVFoundation initializeWithConfiguration:]!");
        }
        // Checked on every pass: a refused configuration left installed would make the next pass
        // fail with the "already initialized" message instead.
        EXPECT_EQ(QVFoundation::currentConfiguration(), nullptr);
    }
}

TEST_F(QVFoundationTest, StoresOneConfigurationForTheProcess) {
    auto first = deployment("123456", "k3Y9xQ2z");
    QVFoundation::initializeWithConfiguration(first);
    // Compares pointers, so the very object passed in must be held, not an equal copy.
    EXPECT_EQ(QVFoundation::currentConfiguration(), first);
    EXPECT_EQ(QVFoundation::getBaseUrl(), "https://api.example.test/v3/");
    EXPECT_EQ(QVFoundation::getApiCompanyId(), "123456");
    EXPECT_EQ(QVFoundation::getApiKey(), "k3Y9xQ2z");
    EXPECT_EQ(QVFoundation::getApiVersion(), "3");
    EXPECT_EQ(QVFoundation::getApiProductIdentifier(), "caching");
    EXPECT_EQ(QVFoundation::getAppName(), "Quorvane");
    EXPECT_EQ(QVFoundation::getBundleId(), "com.quorvane.cacheDaemon");
    EXPECT_FALSE(QVFoundation::isDebugEnabled());

    try {
        // This one is complete, so only the earlier initialisation can be the reason for refusing
        // it.
        QVFoundation::initializeWithConfiguration(deployment("654321", "zzzzzzzz"));
        ADD_FAILURE() << "a second initialisation was accepted";
    } catch (const InternalInconsistencyException& e) {
        EXPECT_STREQ(e.what(), "QVFoundation is already initialized.");
    }
    EXPECT_EQ(QVFoundation::currentConfiguration(), first);
    EXPECT_EQ(QVFoundation::getApiCompanyId(), "123456");
}

}  // namespace
