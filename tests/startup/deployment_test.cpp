/*
 * Checks the start-up settings taken from environment variables: base URLs are accepted or
 * refused, and the API key comes from a variable or a file. fromEnvironment is given a lookup over
 * a map, so a test changes its input by editing that map. The deployment test is one sequence,
 * each step building on the map left by the one before.
 */
#include "daemon/startup/QVDeployment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

TEST(BaseUrl, OnlyAbsoluteHttpsUrlsWithAHostAreAccepted) {
    struct Case {
        const char* url;
        bool accepted;
        const char* after;  // the URL as the configuration keeps it
    };
    const Case cases[] = {
        {"https://api.example.test/", true, "https://api.example.test/"},
        {"https://127.0.0.1:8443/api/v3/", true, "https://127.0.0.1:8443/api/v3/"},
        // Endpoints are resolved relative to the base: without the slash the last segment
        // would be dropped.
        {"https://api.example.test/api", true, "https://api.example.test/api/"},
        {"HTTPS://api.example.test/", true, "HTTPS://api.example.test/"},
        {"http://api.example.test/", false, ""},
        {"ftp://api.example.test/", false, ""},
        {"api.example.test/", false, ""},
        {"/api/", false, ""},
        {"https:///api/", false, ""},
        {"https://api.example.test/?x=1", false, ""},
        {"https://exa mple.test/", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // checkBaseUrl takes the string by reference and may complete it, so each case passes a
        // copy. A returned value is the reason for a refusal; nullopt means accepted.
        std::string url = c.url;
        auto why = qv::checkBaseUrl(url);
        EXPECT_EQ(!why.has_value(), c.accepted) << c.url << ": " << why.value_or("accepted");
        if (c.accepted) {
            EXPECT_EQ(url, c.after);
        }
    }
}

TEST(Deployment, KeyFromTheVariableElseFromTheKeyFile) {
    char tmpl[] = "/tmp/qv-key-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read. The spaces and the newline must not end up in the key.
    std::ofstream(tmpl) << "  fileKey1\n";
    std::map<std::string, std::string> env{{"QV_API_COMPANY_ID", "123456"},
                                           {"QV_API_KEY_FILE", tmpl},
                                           {"QV_API_BASE_URL", "https://h/"}};
    // Answers nullptr for an absent name, as getenv does. The pointer leads into the map and holds
    // only until that entry changes.
    auto lookup = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto d = qv::QVDeployment::fromEnvironment(lookup);
    EXPECT_EQ(d.apiKey, "fileKey1");
    EXPECT_EQ(d.companyId, "123456");
    EXPECT_EQ(d.baseUrl, "https://h/");
    EXPECT_TRUE(d.problems.empty());

    env["QV_API_KEY"] = "varKey12";
    EXPECT_EQ(qv::QVDeployment::fromEnvironment(lookup).apiKey, "varKey12");

    env.erase("QV_API_KEY");
    // An unreadable key file is one problem, which names the path. The missing base URL adds none;
    // it only leaves baseUrl without a value.
    env["QV_API_KEY_FILE"] = std::string(tmpl) + ".missing";
    env.erase("QV_API_BASE_URL");
    d = qv::QVDeployment::fromEnvironment(lookup);
    EXPECT_EQ(d.apiKey, "");
    EXPECT_FALSE(d.baseUrl.has_value());
    ASSERT_EQ(d.problems.size(), 1u);
    EXPECT_NE(d.problems[0].find(".missing"), std::string::npos);
    std::filesystem::remove(tmpl);
}

}  // namespace
