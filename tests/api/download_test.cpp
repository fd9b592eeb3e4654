// Content downloads against the plain-HTTP content store.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <curl/curl.h>

#include "daemon/api/CurlEngine.h"
#include "daemon/api/PartialDownload.h"
#include "tests/api/ApiTestFixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that comparisons are exact to the byte. A file that cannot be opened
// gives an empty string instead of an exception, so a missing download shows up as a content
// mismatch.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file before the next line runs. It makes no folders, which is
// why tests create cacheFolder_ before they write into it.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The seed is fixed, so the same length gives the same bytes on every run. The data includes zero
// bytes and line breaks, which a download that treated the body as text would damage.
std::string randomBytes(std::size_t n) {
    std::mt19937 g(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// What one download reported. Success and failure both add to calls, so a value of 1 means that
// exactly one of the two blocks ran, once, and that either destination or error is set.
struct DownloadOutcome {
    int calls = 0;
    std::optional<std::string> destination;
    std::optional<QVError> error;
    std::vector<float> progress;
};

class DownloadTest : public ApiFixture {
  protected:
    // Runs one download to its end and returns a copy of what it reported. The blocks share
    // ownership of the state, so one that arrives after the wait has given up still writes to live
    // memory. The mutex covers progress only; the completion blocks are expected to run while this
    // thread pumps.
    DownloadOutcome download(const std::string& url, const std::string& name) {
        auto outcome = std::make_shared<DownloadOutcome>();
        auto progressMutex = std::make_shared<std::mutex>();
        QVAPI::downloadFileFromUrl(
            url, name,
            [outcome, progressMutex](float f) {
                std::lock_guard lock(*progressMutex);
                outcome->progress.push_back(f);
            },
            [outcome](const std::string& destination) {
                ++outcome->calls;
                outcome->destination = destination;
            },
            [outcome](const QVError& e) {
                ++outcome->calls;
                outcome->error = e;
            });
        // Nothing has been pumped yet, so a completion counted here was run inside the call
        // itself. This holds for refused names too, where the error is known without a request.
        EXPECT_EQ(outcome->calls, 0) << "a block ran before the call returned";
        EXPECT_TRUE(pumpUntil([&] { return outcome->calls > 0; }));
        // Runs what is still queued, so that a second completion would be counted by the check
        // that follows.
        main_.runPending();
        EXPECT_EQ(outcome->calls, 1);
        // A progress block may still be adding to the vector, so the copy is made under the same
        // lock.
        std::lock_guard lock(*progressMutex);
        return *outcome;
    }

    // Lists the temporary files a download left in the cache folder. A folder that does not exist
    // counts as empty, because iterating over it would throw. Searching backwards from position 0
    // can match only at the start of the name, which makes it a prefix test.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        if (!fs::exists(cacheFolder_)) return out;
        for (auto& e : fs::directory_iterator(cacheFolder_)) {
            const auto name = e.path().filename().string();
            if (name.rfind(QVAPI::kTemporaryDownloadPrefix, 0) == 0) out.push_back(name);
        }
        return out;
    }

    ContentStore store_;
};

TEST_F(DownloadTest, OnlyATransferWithA2xxStatusReplacesTheFile) {
    const std::string content = randomBytes(200 * 1024);
    writeFile(store_.root() + "/item.bin", content);
    fs::create_directories(cacheFolder_);
    const std::string destination = cacheFolder_ + "/item.bin";
    // A file already in place makes the first download prove replacement and not just creation.
    writeFile(destination, "older file");

    auto ok = download(store_.url("item.bin"), "item.bin");
    ASSERT_FALSE(ok.error) << ok.error->description();
    EXPECT_EQ(ok.destination, destination);
    EXPECT_EQ(readFile(destination), content);
    ASSERT_FALSE(ok.progress.empty());
    EXPECT_FLOAT_EQ(ok.progress.back(), 1.0f);
    // Progress may repeat a value but may not go back, and the last value reported has to be 1.
    EXPECT_TRUE(std::is_sorted(ok.progress.begin(), ok.progress.end()));

    // An error page or a broken transfer is discarded; the file in place stays.
    struct Case {
        std::string path;
        long code;
        std::string description;
    };
    const Case failures[] = {
        {"status/404/item.bin", -1011, "Request failed: not found (404)"},
        {"status/503/item.bin", -1011, "Request failed: service unavailable (503)"},
        {"broken/item.bin", -1005, "The network connection was lost."},
    };
    // Every failure aims at the name the successful download just filled, so reading content back
    // shows that the file was left alone. With one request per download the store's log ends at 4:
    // one success and three failures.
    for (const auto& f : failures) {
        auto failed = download(store_.url(f.path), "item.bin");
        ASSERT_TRUE(failed.error) << f.path;
        EXPECT_EQ(failed.error->code, f.code) << f.path;
        EXPECT_EQ(failed.error->localizedDescription, f.description);
        EXPECT_FALSE(failed.destination);
        EXPECT_EQ(readFile(destination), content) << f.path;
    }
    EXPECT_TRUE(leftovers().empty());
    // A broken download is not sent again: its file already has part of the body.
    EXPECT_EQ(store_.requests().size(), 1u + std::size(failures));
}

// Content stores send downloads on to other hosts, over http too; what arrives there
// carries none of the management API's headers.
TEST_F(DownloadTest, RedirectToAnotherHostIsFollowedWithoutManagementHeaders) {
    // With a token set there is something that could leak; without it, the missing headers below
    // would prove little.
    setToken("server-token");
    writeFile(store_.root() + "/moved.txt", "moved here");
    api_.setRoutes(nlohmann::json::array(
        {{{"path", "/content/moved.txt"}, {"location", store_.url("moved.txt")}}}));
    auto outcome = download(api_.baseUrl() + "content/moved.txt", "moved.txt");
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(readFile(cacheFolder_ + "/moved.txt"), "moved here");
    EXPECT_EQ(api_.requests().size(), 1u);
    auto requests = store_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/moved.txt");
    for (const char* header : {"authorization", "x-server-token", "x-server-protocol-version"}) {
        EXPECT_FALSE(requests[0]["headers"].contains(header)) << header;
    }
}

// Downloads that wait for a connection hold no file open: a list far longer than the
// descriptors the process may still open arrives whole.
TEST_F(DownloadTest, QueuedDownloadsHoldNoDescriptor) {
    writeFile(store_.root() + "/small.bin", randomBytes(4096));
    // Counts the descriptors open now. The iterator's own descriptor on the folder is part of the
    // count.
    std::size_t openNow = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++openNow;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // The limit is relative to what is open: with 20 descriptors in use it becomes 116, far too
    // few for 300 downloads that each held a file. Only the soft limit changes, so it can be
    // raised again without privileges.
    low.rlim_cur = openNow + 96;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    constexpr int kDownloads = 300;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto failed = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kDownloads; ++i) {
        QVAPI::downloadFileFromUrl(
            store_.url("small.bin"), "item-" + std::to_string(i), nullptr,
            [done](const std::string&) { ++*done; },
            [done, failed](const QVError&) {
                // The failure is counted before the completion, so once done reaches 300 the value
                // of failed is final.
                ++*failed;
                ++*done;
            });
    }
    // The result is kept in a variable so that the old limit is restored before an assertion can
    // leave the test. Otherwise later tests in this process would run under the low limit.
    const bool finished =
        pumpUntil([&] { return done->load() == kDownloads; }, std::chrono::seconds(60));
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(finished) << done->load() << " of " << kDownloads;
    EXPECT_EQ(failed->load(), 0);
    EXPECT_TRUE(fs::exists(cacheFolder_ + "/item-" + std::to_string(kDownloads - 1)));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, WithoutContentLengthProgressIsNegativeAndTheFileComplete) {
    const std::string content = randomBytes(64 * 1024);
    writeFile(store_.root() + "/stream.bin", content);
    auto outcome = download(store_.url("nolength/stream.bin"), "stream.bin");
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(readFile(cacheFolder_ + "/stream.bin"), content);
    // The loop below would pass on an empty list, so at least one report is required first.
    ASSERT_FALSE(outcome.progress.empty());
    for (float f : outcome.progress) EXPECT_LT(f, 0.0f);
}

TEST_F(DownloadTest, NamesThatAreNotOnePathComponentAreRefused) {
    // The store does have this file, so an error can only come from the name and not from a 404.
    writeFile(store_.root() + "/x", "x");
    fs::create_directories(cacheFolder_);
    // These names would resolve to the cache folder itself, its parent, a subfolder or a place
    // outside. For example, "../escape" would land beside the cache folder, which is checked at
    // the end.
    for (const std::string name : {"", ".", "..", "a/b", "../escape", "/etc/passwd"}) {
        auto outcome = download(store_.url("x"), name);
        ASSERT_TRUE(outcome.error) << name;
        EXPECT_FALSE(outcome.destination);
    }
    // The refusal comes before any request is sent, and nothing is created in the folder.
    EXPECT_TRUE(store_.requests().empty());
    EXPECT_TRUE(fs::is_empty(cacheFolder_));
    EXPECT_FALSE(fs::exists(fs::path(cacheFolder_).parent_path() / "escape"));
}

TEST_F(DownloadTest, RequestIsPlainWithoutManagementHeaders) {
    setToken("server-token");
    writeFile(store_.root() + "/plain.txt", "hello");
    ASSERT_FALSE(download(store_.url("plain.txt"), "plain.txt").error);
    auto requests = store_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["query"], "");
    for (const char* header :
         {"authorization", "x-server-token", "x-server-protocol-version", "accept-language"}) {
        EXPECT_FALSE(requests[0]["headers"].contains(header)) << header;
    }
}

TEST_F(DownloadTest, CacheFolderGetsMode700OnEveryDownload) {
    writeFile(store_.root() + "/a", "a");
    // Missing: made before the file is placed.
    ASSERT_FALSE(fs::exists(cacheFolder_));
    ASSERT_FALSE(download(store_.url("a"), "a").error);
    struct stat st {};
    ASSERT_EQ(::stat(cacheFolder_.c_str(), &st), 0);
    // The mask keeps the nine permission bits; st_mode also holds the file type, which would make
    // a direct comparison fail.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Present with wider permissions: narrowed again.
    ::chmod(cacheFolder_.c_str(), 0755);
    ASSERT_FALSE(download(store_.url("a"), "b").error);
    ASSERT_EQ(::stat(cacheFolder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One recorded call per download. The direct chmod above is the test's own and does not count.
    EXPECT_EQ(permissionCalls_.size(), 2u);
}

TEST_F(DownloadTest, StaleTemporaryFilesAreRemovedAndOthersKept) {
    fs::create_directories(cacheFolder_);
    writeFile(cacheFolder_ + "/.qvdownload-AbC123", "partial");
    writeFile(cacheFolder_ + "/item.bin", "kept");
    writeFile(cacheFolder_ + "/.hidden", "kept");
    // The return value is the number of files removed: one of the three. A leading dot is not
    // enough to be taken, since .hidden stays.
    EXPECT_EQ(QVAPI::removeStaleDownloads(cacheFolder_), 1);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(cacheFolder_ + "/item.bin"));
    EXPECT_TRUE(fs::exists(cacheFolder_ + "/.hidden"));
    EXPECT_EQ(QVAPI::removeStaleDownloads(root_.path() + "/missing"), 0);
}

TEST_F(DownloadTest, TheStartUpKeepsThePartialsOfListedItemsOnly) {
    fs::create_directories(cacheFolder_);
    const std::string listed = cacheFolder_ + "/" + api::partialDownloadName("7");
    const std::string dropped = cacheFolder_ + "/" + api::partialDownloadName("8");
    for (const auto& path : {listed, dropped}) {
        writeFile(path, "part");
        // A sidecar has two lines, each ended by a line break: the validator with its quotes, then
        // the URL the partial came from.
        writeFile(path + api::kPartialSidecarSuffix, "\"v\"\nhttp://store/x\n");
    }
    writeFile(cacheFolder_ + "/.qvdownload-AbC123", "partial");
    // Three files go: the partial of item 8, its sidecar and the plain temporary file. Item 9 is
    // listed without having a partial, which does no harm.
    EXPECT_EQ(QVAPI::removeStaleDownloads(cacheFolder_, {"7", "9"}), 3);
    EXPECT_TRUE(fs::exists(listed));
    EXPECT_TRUE(fs::exists(listed + api::kPartialSidecarSuffix));
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_FALSE(fs::exists(dropped + api::kPartialSidecarSuffix));

    QVAPI::removePartialDownload(cacheFolder_, "7");
    EXPECT_FALSE(fs::exists(listed));
    EXPECT_FALSE(fs::exists(listed + api::kPartialSidecarSuffix));
}

// What an earlier attempt left is continued only when it can be: otherwise the whole file is
// asked for (or sent by the store), and what is handed over is the store's file either way.
TEST_F(DownloadTest, APartialThatCannotBeContinuedStartsOver) {
    const std::string content = randomBytes(100 * 1024);
    writeFile(store_.root() + "/item.bin", content);
    fs::create_directories(cacheFolder_);
    const std::string url = store_.url("item.bin");
    const std::string partial = cacheFolder_ + "/" + api::partialDownloadName("7");
    struct Case {
        const char* what;
        std::string sidecar;  // empty: none
        // Whether the request should carry a Range header, that is, whether the sidecar looked
        // usable before the store was asked. A stale validator still does, because only the store
        // can tell that its version changed.
        bool rangeAsked;
    };
    const Case cases[] = {
        {"the store's version changed", "\"stale\"\n" + url + "\n", true},
        {"no validator", "", false},
        {"another URL", "\"stale\"\n" + url + "?v=2\n", false},
        {"a torn sidecar", "\"stale\"", false},
    };
    for (const auto& c : cases) {
        // Seven bytes that are not the start of content, so appending to them instead of starting
        // over would show in the final comparison.
        writeFile(partial, "GARBAGE");
        if (!c.sidecar.empty()) writeFile(partial + api::kPartialSidecarSuffix, c.sidecar);
        // The store's log grows through all the cases, so each one is measured from its own
        // starting count.
        const std::size_t before = store_.requests().size();
        std::optional<std::string> handedOver;
        bool ended = false;
        QVAPI::downloadToTemporaryFile(
            url, "item.bin", "7", nullptr,
            [&](const std::string& path) {
                handedOver = path;
                ended = true;
            },
            [&](const QVError&) { ended = true; });
        ASSERT_TRUE(pumpUntil([&] { return ended; })) << c.what;
        ASSERT_TRUE(handedOver) << c.what;
        // The finished file is handed over under the partial's own path; it is not moved to
        // item.bin here.
        EXPECT_EQ(*handedOver, partial) << c.what;
        EXPECT_EQ(readFile(partial), content) << c.what;
        EXPECT_FALSE(fs::exists(partial + api::kPartialSidecarSuffix)) << c.what;
        const auto requests = store_.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.what;
        EXPECT_EQ(requests.back()["headers"].contains("range"), c.rangeAsked) << c.what;
        // Clears the way for the next case. The sidecar must be gone by now as well: the case
        // without a validator writes none and would otherwise find the previous one.
        fs::remove(partial);
    }
}

// A range past the end of the store's file: what is held is not a part of it, and goes.
TEST_F(DownloadTest, APartialLongerThanTheStoresFileIsRemoved) {
    writeFile(store_.root() + "/item.bin", "short");
    fs::create_directories(cacheFolder_);
    const std::string url = store_.url("item.bin");
    const std::string partial = cacheFolder_ + "/" + api::partialDownloadName("7");
    // 20 bytes are held against a file of 5, so the range asked for starts beyond the end.
    writeFile(partial, "longer than the file");
    // The store's ETag, as content_store.py makes it: modification time and size in hex.
    struct stat st {};
    ASSERT_EQ(::stat((store_.root() + "/item.bin").c_str(), &st), 0);
    // The seconds are widened to 64 bits before scaling, so the nanosecond count does not
    // overflow.
    const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    std::ostringstream etag;
    // The hex setting applies to both numbers, and the quotes belong to the tag. The tag has to
    // match the store's exactly: with a stale one the store would send the whole file instead of
    // answering 416.
    etag << std::hex << '"' << ns << '-' << st.st_size << '"';
    writeFile(partial + api::kPartialSidecarSuffix, etag.str() + "\n" + url + "\n");
    std::optional<QVError> error;
    QVAPI::downloadToTemporaryFile(
        url, "item.bin", "7", nullptr, [&](const std::string&) { ADD_FAILURE(); },
        [&](const QVError& e) { error = e; });
    ASSERT_TRUE(pumpUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->localizedDescription, "Request failed: requested range not satisfiable (416)");
    EXPECT_EQ(store_.requests().back()["headers"]["if-range"], etag.str());
    // A partial that stayed would lead to the same unsatisfiable range on the next attempt, so it
    // goes together with its sidecar.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(partial + api::kPartialSidecarSuffix));
}

TEST_F(DownloadTest, RemoveFileAtPathRemovesFilesAndFoldersAndIgnoresMissing) {
    // The nested folder makes the removal prove that it is recursive.
    fs::create_directories(cacheFolder_ + "/folder/inner");
    writeFile(cacheFolder_ + "/file", "x");
    QVAPI::removeFileAtPath(cacheFolder_ + "/file");
    QVAPI::removeFileAtPath(cacheFolder_ + "/folder");
    QVAPI::removeFileAtPath(cacheFolder_ + "/never-there");
    EXPECT_TRUE(fs::is_empty(cacheFolder_));
}

// Many downloads at once never hold more connections than the bound allows; all finish.
TEST(TransferEngine, BoundsOpenDownloadsAndQueuesTheRest) {
    ContentStore store;
    writeFile(store.root() + "/slow.bin", std::string(3 * 1024, 'x'));
    // Twelve transfers compete for three places, so nine have to wait at first.
    api::CurlEngine engine(api::CurlEngine::Limits{.download = 3});
    std::mutex m;
    std::condition_variable cv;
    int finished = 0, succeeded = 0;
    for (int i = 0; i < 12; ++i) {
        api::TransferRequest t;
        t.url = store.url("slow/20/slow.bin");
        t.done = [&](api::TransferResult r) {
            std::lock_guard lock(m);
            ++finished;
            // A transfer counts as a success only with a clean curl result, status 200 and the
            // full body; finished counts the others too, so a failure shows up as a wrong total
            // instead of a time-out.
            if (r.curlCode == 0 && r.status == 200 && r.body.size() == 3 * 1024) ++succeeded;
            cv.notify_all();
        };
        engine.start(std::move(t));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 12; }));
    EXPECT_EQ(succeeded, 12);
    // Exactly 3, not just at most 3: the engine must also use the places it has.
    EXPECT_EQ(engine.peakOpen(), 3u);
}

// Silence, not length, ends a transfer: a slow but moving body is received whole, a server
// that says nothing for longer than the time-out is given up.
TEST(TransferEngine, IdleTimeOutEndsOnlyASilentTransfer) {
    ContentStore store;
    writeFile(store.root() + "/f", std::string(4 * 1024, 'y'));
    ApiStandIn silent;
    silent.setRoutes(nlohmann::json::array({{{"delay", 4}}}));
    ::setenv("QV_CA_FILE", silent.caFile().c_str(), 1);
    // The silent server's delay of 4 is well above the idle time-out of 1, while the slow body
    // keeps arriving in between.
    api::CurlEngine engine(api::CurlEngine::Limits{.download = 4, .idleTimeoutSeconds = 1});
    std::mutex m;
    std::condition_variable cv;
    // Sized in advance so that each block can store into its own slot, whichever transfer ends
    // first.
    std::vector<api::TransferResult> results(2);
    int finished = 0;
    const std::string urls[] = {store.url("slow/300/f"), silent.baseUrl() + "quiet"};
    for (int i = 0; i < 2; ++i) {
        api::TransferRequest t;
        t.url = urls[i];
        // The index is captured by value because the loop variable has moved on by the time the
        // block runs.
        t.done = [&, i](api::TransferResult r) {
            std::lock_guard lock(m);
            results[i] = std::move(r);
            ++finished;
            cv.notify_all();
        };
        engine.start(std::move(t));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return finished == 2; }));
    EXPECT_EQ(results[0].curlCode, 0);
    EXPECT_EQ(results[0].body.size(), 4u * 1024);
    EXPECT_EQ(results[1].curlCode, CURLE_OPERATION_TIMEDOUT);
    // A silent server is not asked again.
    EXPECT_EQ(silent.requests().size(), 1u);
    ::unsetenv("QV_CA_FILE");
}

}  // namespace
}  // namespace qv::test
