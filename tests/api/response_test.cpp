/*
 * Checks how a finished transfer is judged and how answers are stored. Judging takes a transfer
 * result and gives either success with an optional JSON value or an error with domain, code and
 * text. The store tests work on files in temporary folders and cover expiry, reopening, folder
 * permissions and recovery from a damaged file. Times are passed in as arguments, so expiry is
 * checked without waiting.
 */
#include "daemon/api/ResponseHandling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>

#include "daemon/api/ResponseCache.h"
#include "tests/api/StandInProcess.h"

namespace qv::api {
namespace {

// The curl code keeps its default, so the transfer counts as completed and only status, content
// type and body are judged.
TransferResult answer(long status, std::string contentType, std::string body) {
    TransferResult r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

TEST(AcceptedAnswers, StatusContentTypeAndBodyDecideTheOutcome) {
    struct Case {
        const char* name;
        TransferResult result;
        bool ok;
        // Empty for failures, but also for accepted bodies that yield no JSON value, so ok has to
        // be checked first.
        std::optional<nlohmann::json> answer;
        std::string domain = "";
        long code = 0;
        std::string description = "";
    };
    const std::string json = R"({"a":1})";
    // The order of the checks shows in the codes. Status comes first: a 500 with HTML gives -1011,
    // not -1016, and an empty body does not rescue a 302. An empty body is then accepted under any
    // type, while a single space passes only with a JSON type. Types are compared without regard
    // to case or parameters. Bytes invalid in UTF-8 give success without an answer, but readable
    // text that is not a JSON object or array fails with 3840. Under ISO-8859-1 the byte E9 is
    // converted to é before parsing.
    const Case cases[] = {
        {"json object", answer(200, "application/json", json), true, nlohmann::json{{"a", 1}}},
        {"json array, other 2xx", answer(201, "text/json; charset=utf-8", "[1,2]"), true,
         nlohmann::json::array({1, 2})},
        {"text/javascript, upper case", answer(299, "Text/JavaScript", json), true,
         nlohmann::json{{"a", 1}}},
        {"empty body of any type", answer(204, "", ""), true, std::nullopt},
        {"single space", answer(200, "text/html", " "), false, std::nullopt, kQVResponseErrorDomain,
         -1016, "Request failed: unacceptable content-type: text/html"},
        {"single space as json", answer(200, "application/json", " "), true, std::nullopt},
        {"not utf-8 text", answer(200, "application/json", "{\"a\":\"\xff\"}"), true, std::nullopt},
        {"latin-1 charset", answer(200, "application/json; charset=ISO-8859-1", "[\"\xe9\"]"), true,
         nlohmann::json::array({"é"})},
        {"404 with json", answer(404, "application/json", json), false, std::nullopt,
         kQVResponseErrorDomain, -1011, "Request failed: not found (404)"},
        {"500 with html", answer(500, "text/html", "<h1>x</h1>"), false, std::nullopt,
         kQVResponseErrorDomain, -1011, "Request failed: internal server error (500)"},
        {"302 not followed", answer(302, "", ""), false, std::nullopt, kQVResponseErrorDomain,
         -1011, "Request failed: found (302)"},
        {"html on 200", answer(200, "text/html; charset=utf-8", "<p>hi</p>"), false, std::nullopt,
         kQVResponseErrorDomain, -1016, "Request failed: unacceptable content-type: text/html"},
        {"no content type", answer(200, "", json), false, std::nullopt, kQVResponseErrorDomain,
         -1016, "Request failed: unacceptable content-type: (null)"},
        {"invalid json", answer(200, "application/json", "{nope"), false, std::nullopt,
         kQVJSONErrorDomain, 3840,
         "The data couldn’t be read because it isn’t in the correct format."},
        {"scalar top level", answer(200, "application/json", "42"), false, std::nullopt,
         kQVJSONErrorDomain, 3840,
         "The data couldn’t be read because it isn’t in the correct format."},
    };
    for (const auto& c : cases) {
        const auto j = judgeApiResponse(c.result);
        EXPECT_EQ(j.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(j.answer, c.answer) << c.name;
        } else {
            EXPECT_EQ(j.error.domain, c.domain) << c.name;
            EXPECT_EQ(j.error.code, c.code) << c.name;
            EXPECT_EQ(j.error.localizedDescription, c.description) << c.name;
        }
    }
}

TEST(AcceptedAnswers, TransportFailuresBecomeUrlLoadingErrors) {
    const std::pair<CURLcode, long> cases[] = {
        {CURLE_COULDNT_CONNECT, -1004},      {CURLE_OPERATION_TIMEDOUT, -1001},
        {CURLE_GOT_NOTHING, -1005},          {CURLE_PEER_FAILED_VERIFICATION, -1202},
        {CURLE_COULDNT_RESOLVE_HOST, -1003}, {CURLE_UNSUPPORTED_PROTOCOL, -1002},
    };
    for (const auto& [curlCode, code] : cases) {
        // Only the curl code is set, so the failure must be recognised without a status, type or
        // body; a timeout, for example, becomes -1001.
        TransferResult r;
        r.curlCode = curlCode;
        const auto j = judgeApiResponse(r);
        EXPECT_FALSE(j.ok);
        EXPECT_EQ(j.error.domain, kQVURLErrorDomain);
        EXPECT_EQ(j.error.code, code) << curlCode;
    }
}

TEST(FailureText, ErrorAndDictionaryDescriptions) {
    // The dictionary's text embeds the error's own description, so a change to the error format
    // shows in both expectations.
    const QVFailureDictionary f{QVError{"D", -1011, "Request failed: not found (404)"}};
    EXPECT_EQ(f.error.description(),
              "Error Domain=D Code=-1011 \"Request failed: not found (404)\"");
    EXPECT_EQ(f.description(),
              "{\n    error = Error Domain=D Code=-1011 \"Request failed: not found (404)\";\n}");
}

using Clock = std::chrono::system_clock;

TEST(ResponseCacheStore, EntriesExpireAndSurviveReopening) {
    qvtest::TempDir folder;
    // The folder "sub" does not exist yet, so opening the store has to create it.
    const std::string path = folder.path() + "/sub/cache.sqlite";
    const auto t0 = Clock::time_point(std::chrono::seconds(1'000'000));
    {
        // The inner scope destroys this store before the path is opened again, so the later read
        // has to come from the file and not from memory.
        ResponseCache cache(path);
        cache.set("POSTcaching/error/513", "{\"ok\":true}", t0 + std::chrono::seconds(30));
        // The expiry time itself still counts as valid: an entry set to end at 30 s is returned at
        // 30 s and gone at 31 s.
        EXPECT_EQ(cache.get("POSTcaching/error/513", t0 + std::chrono::seconds(30)),
                  "{\"ok\":true}");
        EXPECT_FALSE(cache.get("POSTcaching/error/513", t0 + std::chrono::seconds(31)));
        EXPECT_FALSE(cache.get("other", t0));
        cache.set("GET/a/b03", "[1]", t0 + std::chrono::seconds(60));
    }
    ResponseCache reopened(path);
    EXPECT_EQ(reopened.get("GET/a/b03", t0), "[1]");
    reopened.remove("GET/a/b03");
    EXPECT_FALSE(reopened.get("GET/a/b03", t0));
}

// The cache sits in the support folder; when it is the first to need the folder, the folder
// is private to the daemon from the start, whatever the umask.
TEST(ResponseCacheStore, CreatesItsFolderPrivate) {
    qvtest::TempDir folder;
    // With this umask a folder made with mode 0777 ends up as 0755, so the 0700 expected below
    // needs a narrower mode from the store itself. The umask belongs to the whole process and is
    // therefore restored right after the constructor.
    mode_t oldMask = ::umask(022);
    ResponseCache cache(folder.path() + "/Application Support/Support/cache.sqlite");
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() + "/Application Support/Support").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder.path() + "/Application Support").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the folders above are the system's";
}

TEST(ResponseCacheStore, ADamagedStoreIsReplacedByAnEmptyOne) {
    qvtest::TempDir folder;
    const std::string path = folder.path() + "/cache.sqlite";
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the store opens it.
    std::ofstream(path) << "this is not a database, only some text long enough to be read";
    ResponseCache cache(path);
    const auto now = Clock::now();
    // The first read must be a plain miss, not an exception; the write and read after it show that
    // the replacement store is usable.
    EXPECT_FALSE(cache.get("k", now));
    cache.set("k", "{}", now + std::chrono::seconds(30));
    EXPECT_EQ(cache.get("k", now), "{}");
}

}  // namespace
}  // namespace qv::api
