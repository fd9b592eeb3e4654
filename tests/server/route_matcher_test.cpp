/*
 * Checks which requests name a download and which token they carry. matchToken gives the decoded
 * token for a GET whose path is exactly a token segment and a name segment, and nullopt for other
 * requests. The table of cases runs through one parameterized test, with each case named after its
 * method and target. Plain tests cover the "Cannot ..." text and the percent-decoding on their
 * own.
 */
#include "daemon/server/QVRouteMatcher.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace qv {
namespace {

// One row of the table. The target is written as it stands in the request, still encoded, while
// token is the decoded result, or nullopt where nothing may match.
struct RouteCase {
    const char* method;
    const char* target;
    std::optional<std::string> token;
};

// Shown for a failing case (and in the test list) instead of the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.method << ' ' << c.target;
}

class RouteMatcherTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteMatcherTest, MatchesOnlyTheOneRoute) {
    const auto& c = GetParam();
    // Both sides are optionals, so this one comparison covers a wrong token, a missed match and a
    // match that should not happen.
    EXPECT_EQ(QVRouteMatcher::matchToken(c.method, c.target), c.token)
        << c.method << " " << c.target;
}

// Decoding comes before the split into segments: "/abc%2Ffile.pkg" becomes "/abc/file.pkg" and
// matches, while "/a%2Fb/file.pkg" becomes three segments and does not. The two segments allow
// different characters, since "_" passes in the token but not in the name. The method is compared
// with its case, so "get" fails.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteMatcherTest,
    ::testing::Values(
        RouteCase{"GET", "/abc/file.pkg", "abc"},
        RouteCase{"GET", "/A+b-C_d%25/File-1.PKG", "A+b-C_d%"},    // %25 decodes to a token "%"
        RouteCase{"GET", "/abc/file.pkg?x=1&token=other", "abc"},  // the query is not the path
        RouteCase{"GET", "/ab%63/fil%65.pkg", "abc"},              // matched after decoding
        RouteCase{"GET", "/abc/.", "abc"},
        RouteCase{"GET", "/abc/file_1.pkg", std::nullopt},  // "_" not allowed in the name
        RouteCase{"GET", "/abc/file.pkg/x", std::nullopt},  // a third segment
        RouteCase{"GET", "/abc/file.pkg/", std::nullopt},   // nothing may follow the name
        RouteCase{"GET", "/abc%2Ffile.pkg", "abc"},         // a decoded "/" separates segments
        RouteCase{"GET", "/a%2Fb/file.pkg", std::nullopt},  // ...or three
        RouteCase{"GET", "/abc/", std::nullopt},
        RouteCase{"GET", "//file.pkg", std::nullopt},  // empty token
        RouteCase{"GET", "/abc", std::nullopt}, RouteCase{"GET", "/", std::nullopt},
        RouteCase{"GET", "", std::nullopt}, RouteCase{"GET", "abc/file.pkg", std::nullopt},
        RouteCase{"GET", "http://host/abc/file.pkg", std::nullopt},
        RouteCase{"GET", "/a b/file.pkg", std::nullopt},
        RouteCase{"GET", "/a%20b/file.pkg", std::nullopt},  // decoded space
        RouteCase{"GET", "/a%zzb/file.pkg", std::nullopt},  // invalid escape
        RouteCase{"GET", "/abc/file.pk%", std::nullopt},    // truncated escape
        RouteCase{"GET", "/abc/file.pk%2", std::nullopt},
        RouteCase{"GET", "/ab%00c/file.pkg", std::nullopt},
        RouteCase{"GET", "/t\xc3\xa9/file.pkg", std::nullopt},  // non-ASCII letter
        RouteCase{"POST", "/abc/file.pkg", std::nullopt},
        RouteCase{"HEAD", "/abc/file.pkg", std::nullopt},
        RouteCase{"get", "/abc/file.pkg", std::nullopt}),
    // "GET /abc/file.pkg": GET_slash_abc_slash_file_dot_pkg.
    [](const ::testing::TestParamInfo<RouteCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs each to
        // be unique. Spelling the symbols out, instead of dropping them, keeps apart targets that
        // differ only in punctuation, such as "/abc/file.pkg" and "/abc/file.pkg/".
        return qvtest::caseName(std::string(info.param.method) + " " + info.param.target,
                                {{' ', ""},
                                 {'/', "slash"},
                                 {'.', "dot"},
                                 {'%', "pct"},
                                 {'?', "query"},
                                 {'&', "and"},
                                 {'=', "eq"},
                                 {'+', "plus"},
                                 {'-', "dash"},
                                 {'_', "underscore"},
                                 {':', "colon"}});
    });

TEST(RouteMatcher, CannotBodyNamesMethodAndPathWithoutQuery) {
    EXPECT_EQ(QVRouteMatcher::cannotBody("POST", "/abc/file.pkg?a=b"), "Cannot POST /abc/file.pkg");
    // A path of three segments does not fit the route; the text is built from whatever path was
    // asked for.
    EXPECT_EQ(QVRouteMatcher::cannotBody("GET", "/a/b/c"), "Cannot GET /a/b/c");
}

TEST(RouteMatcher, PercentDecode) {
    // Hex digits count in either case. "+" stays a plus and does not become a space as in form
    // data, which matters because tokens may contain it.
    EXPECT_EQ(QVRouteMatcher::percentDecode("a%41%2f%2F+"), "aA//+");
    // A broken escape makes the whole result nullopt; the "%" is not passed through as text.
    EXPECT_EQ(QVRouteMatcher::percentDecode("%"), std::nullopt);
    EXPECT_EQ(QVRouteMatcher::percentDecode("%4"), std::nullopt);
    EXPECT_EQ(QVRouteMatcher::percentDecode("%g0"), std::nullopt);
}

}  // namespace
}  // namespace qv
