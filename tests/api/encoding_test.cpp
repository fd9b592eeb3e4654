/*
 * Table-driven checks of the functions that turn request data and process settings into text for
 * the wire: form bodies, language, authorization and user-agent headers, and the base URL. The
 * expected values are exact strings, so a change in order, escaping or padding fails a case. The
 * language test hands in its own environment lookup instead of setting real variables.
 */
#include "daemon/api/FormEncoder.h"

#include <gtest/gtest.h>

#include <map>

#include "daemon/api/ApiClient.h"
#include "daemon/api/ClientHeaders.h"

namespace qv::api {
namespace {

TEST(FormEncoding, PairsAreSortedEscapedAndFlattened) {
    struct Case {
        const char* name;
        Dict parameters;
        std::string expected;
    };
    // Upper-case keys sort before lower-case ones. The brackets of nested keys are escaped as
    // well, so o[x] becomes o%5Bx%5D, and array elements repeat the key a[] in their given order.
    const Case cases[] = {
        {"empty", {}, ""},
        {"sorted by key", {{"b", 2}, {"a", "x"}, {"C", true}}, "C=1&a=x&b=2"},
        {"unescaped set", {{"k", "Az09-._~/?"}}, "k=Az09-._~/?"},
        {"escaped", {{"a b", "x y&z=1+%#"}}, "a%20b=x%20y%26z%3D1%2B%25%23"},
        {"utf-8 bytes", {{"name", "Zoë"}}, "name=Zo%C3%AB"},
        {"numbers", {{"i", -42}, {"d", 2.5}}, "d=2.5&i=-42"},
        {"null is the key alone", {{"flag", Value()}, {"z", 1}}, "flag&z=1"},
        {"nested dictionary", {{"o", Dict{{"y", 2}, {"x", 1}}}}, "o%5Bx%5D=1&o%5By%5D=2"},
        {"array in order", {{"a", Array{Value(3), Value(1)}}}, "a%5B%5D=3&a%5B%5D=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeForm(c.parameters), c.expected) << c.name;
}

// The returned lookup owns its map, so the pointers it hands out stay valid while that lookup
// object lives. A missing name gives nullptr, as getenv does.
EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> const char* {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    };
}

TEST(ProcessLanguage, LocaleCodeAndPreferredLanguagesFollowThePosixVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string code;
        std::string acceptLanguage;
    };
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. LANGUAGE affects the header but not the
    // code, and is ignored in the POSIX locale. The empty entry in fr_FR:de::en uses up no weight,
    // so en gets 0.8. Of eight languages the first six are kept, ending at 0.5.
    const Case cases[] = {
        {{}, "en", "en;q=1"},
        {{{"LANG", "C"}}, "en", "en;q=1"},
        {{{"LANG", "POSIX"}, {"LANGUAGE", "de"}}, "en", "en;q=1"},
        {{{"LANG", "C.UTF-8"}}, "en", "en;q=1"},
        {{{"LANG", "de_DE.UTF-8"}}, "de", "de-DE;q=1"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_CA"}}, "fr", "fr-CA;q=1"},
        {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_CA"}, {"LC_ALL", "sv_SE@euro"}},
         "sv",
         "sv-SE;q=1"},
        {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr_FR:de::en"}},
         "de",
         "fr-FR;q=1, de;q=0.9, en;q=0.8"},
        {{{"LANG", "en_GB"}, {"LANGUAGE", "a:b:c:d:e:f:g:h"}},
         "en",
         "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
    };
    for (const auto& c : cases) {
        auto env = fakeEnvironment(c.env);
        EXPECT_EQ(localeLanguageCode(env), c.code);
        EXPECT_EQ(acceptLanguageHeader(preferredLanguages(env)), c.acceptLanguage);
    }
}

TEST(ClientHeaderValues, BasicAuthorizationIsPaddedBase64OfIdColonKey) {
    EXPECT_EQ(basicAuthorization("123456", "abcdefgh"), "Basic MTIzNDU2OmFiY2RlZmdo");
    // "1:ab" is four bytes, so the last base64 group holds a single byte and needs two padding
    // signs; the 15 bytes above need none.
    EXPECT_EQ(basicAuthorization("1", "ab"), "Basic MTphYg==");
}

TEST(ClientHeaderValues, UserAgentIsNameVersionAndSystemInAscii) {
    EXPECT_EQ(userAgentHeader("com.quorvane.cacheDaemon", "1.0.0", "Debian GNU/Linux", "12"),
              "com.quorvane.cacheDaemon/1.0.0 (Debian GNU/Linux 12)");
    // The two bytes of the accented letter and the CR LF are dropped, not replaced, so the value
    // stays on one header line.
    EXPECT_EQ(userAgentHeader("Cach\xC3\xA9", "1", "Sys\r\n", "2"), "Cach/1 (Sys 2)");
}

TEST(ClientBaseUrl, APathWithoutTrailingSlashGetsOne) {
    // A path changes only if it is present and lacks its final slash; a bare host and text that is
    // no URL come back as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"https://h.test/", "https://h.test/"},
        {"https://h.test", "https://h.test"},
        {"https://h.test/api", "https://h.test/api/"},
        {"https://h.test:8443/a/b/", "https://h.test:8443/a/b/"},
        {"not a url", "not a url"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalisedBaseUrl(in), out) << in;
}

}  // namespace
}  // namespace qv::api
