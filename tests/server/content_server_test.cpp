#include "daemon/server/QVContentServer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/api/ApiEngine.h"
#include "daemon/startup/ProcessSignals.h"
#include "platform/MainQueue.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/Patterned.h"
#include "tests/support/FakeApiExecutor.h"

namespace qv {
namespace {

namespace http = boost::beast::http;

// The main queue runs on a thread of its own for the whole test program, as the daemon's
// main thread would.
class MainQueueEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // As the daemon's start-up does: writes to reset connections fail with EPIPE.
        ignoreBrokenPipes();
        // SetUp blocks on this promise until the queue's own thread has run a first task, so
        // mainThread is set before a test starts. The wait also keeps the captured local alive
        // while the task uses it.
        std::promise<std::thread::id> started;
        thread_ = std::thread([&] {
            // Posted before run() begins, so it waits in the queue and then runs on the thread
            // that serves it.
            MainQueue::shared().post([&] { started.set_value(std::this_thread::get_id()); });
            MainQueue::shared().run();
        });
        mainThread = started.get_future().get();
    }
    void TearDown() override {
        // stop() has to come first, because join() waits until run() returns.
        MainQueue::shared().stop();
        thread_.join();
    }
    // Written in SetUp before the tests start, so the look-up hook can read it from the server's
    // threads without a lock.
    static inline std::thread::id mainThread;

  private:
    std::thread thread_;
};

// The initialiser runs before main, so the environment is registered before the tests run.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] const auto* kEnvironment =
    ::testing::AddGlobalTestEnvironment(new MainQueueEnvironment);

// One file answer's bytes, as the server counted them.
struct Served {
    // The id of the item, not the token: for token "small" it is "id-small".
    std::string itemId;
    std::uint64_t bytes = 0;
    bool whole = false;
};

// The reply of the fake validation. The default has validated false and leads to a 400; validated
// without valid leads to a 401; both true without a mediaId lead to a 404.
struct Validation {
    bool validated = false;
    bool valid = false;
    std::optional<std::string> mediaId;
};

// Answers the 32 raw digest bytes, not hex text, so the result is for comparing and not for
// printing.
std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Binding to port 0 lets the system pick a port. The acceptor closes on return, which releases the
// port for the server to bind.
unsigned short freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
    return a.local_endpoint().port();
}

// True as soon as something listens on the port: the kernel completes the connection even before
// the listener accepts it.
bool canConnect(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// Descriptors of this process open on `path`.
int openDescriptorsOn(const std::string& path) {
    int n = 0;
    // The server runs in the test's own process, so its open files appear here too. Each entry is
    // a link to the file the descriptor is open on, given as a resolved absolute path; `path` must
    // have the same form to match.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed by another thread between the listing and this read. The
        // error_code overload then answers an empty path, which does not match, instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
}

// Polls `pred` every 10 ms for effects that other threads bring about in their own time. It is
// tested before the clock is, so a condition that already holds costs no wait; false means the
// limit passed first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The server with fake validation and a fake item table, over loopback.
class ContentServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // (Re)starts the server with these limits.
    void start(QVServerLimits limits) {
        // Without this reset the old server would still exist while the new one is built, since
        // assigning to a unique_ptr destroys the old object last.
        server_.reset();
        server_ = std::make_unique<QVContentServer>(
            QVContentServerHooks{
                [this](const std::string& device, const std::string& token,
                       QVServerModel::Block block) -> QVServerModel::Pending {
                    // With a model set, its own bounds and queueing decide, and its Pending goes
                    // back to the server. This path neither raises validations_ nor reads tokens_.
                    if (model_) return model_->authenticateToken(device, token, std::move(block));
                    ++validations_;
                    Validation v;
                    {
                        std::lock_guard lock(mutex_);
                        // A token that is not in the table keeps the default Validation, which the
                        // server answers with 400. The copy lets the posted task run without the
                        // lock.
                        if (auto it = tokens_.find(token); it != tokens_.end()) v = it->second;
                    }
                    // Like the API, the answer arrives on the main queue.
                    MainQueue::shared().post(
                        [v, block] { block(v.validated, v.valid, v.mediaId); });
                    // Nothing is queued on this path, so the handle is an empty one.
                    return {};
                },
                [this](const std::string& mediaId) -> std::optional<QVServedItem> {
                    // The look-up may touch the disk or a database in real use, so it is kept off
                    // the main queue; the flag is only recorded here and checked in TearDown.
                    if (std::this_thread::get_id() == MainQueueEnvironment::mainThread)
                        lookupOnMain_ = true;
                    std::lock_guard lock(mutex_);
                    // Runs with mutex_ held, so the callback must not call addFile, addItem or
                    // addToken, which lock the same mutex.
                    if (afterLookup_) afterLookup_();
                    auto it = items_.find(mediaId);
                    if (it == items_.end()) return std::nullopt;
                    return it->second;
                },
                [this] { return port_.load(); },
                [this](unsigned status) {
                    std::lock_guard lock(countsMutex_);
                    answers_.push_back(status);
                },
                {},
                [this](const std::string& itemId, std::uint64_t bytes, bool whole) {
                    std::lock_guard lock(countsMutex_);
                    served_.push_back({itemId, bytes, whole});
                },
            },
            2, limits);
        // port_ is 0 unless a test sets it, which leaves the choice to the system. The tests
        // therefore ask listeningPort() for the real number.
        ASSERT_TRUE(server_->startListener());
        ASSERT_NE(server_->listeningPort(), 0);
    }

    void TearDown() override {
        // The server has to go while the fixture is still complete. server_ is declared before the
        // mutexes, tables and counts that its hooks use, and members are destroyed in reverse
        // order, so without this line those would be gone while the server still existed.
        server_.reset();
        EXPECT_FALSE(lookupOnMain_) << "the item look-up ran on the main queue";
    }

    // A token that grants an item with a file of `content`; answers the file's path.
    std::string addFile(const std::string& token, const std::string& name,
                        const std::string& content) {
        std::string path = dir_.writeFile(name, content);
        // With a last value of 3 the server sends the file. AnswersEveryRowOfTheTable uses 2 and
        // 4, and both are answered "File is not cached locally".
        addItem(token, QVServedItem{path, "Item " + name, 3});
        return path;
    }
    void addItem(const std::string& token, const QVServedItem& item) {
        std::lock_guard lock(mutex_);
        // Token "tok" gives the id "id-tok". The tests rely on this form when they look for served
        // items and when the held API answers with a mediaId.
        std::string id = "id-" + token;
        tokens_[token] = Validation{true, true, id};
        items_[id] = item;
    }
    void addToken(const std::string& token, Validation v) {
        std::lock_guard lock(mutex_);
        tokens_[token] = std::move(v);
    }

    // Asked anew each time, because start() and rebuildServer() can change the port.
    unsigned short port() const { return server_->listeningPort(); }

    TempDir dir_;
    qvtest::FakeApiExecutor modelApi_;      // what model_ sends through
    std::unique_ptr<QVServerModel> model_;  // validates instead of tokens_ when set
    std::unique_ptr<QVContentServer> server_;
    // Guards tokens_ and items_, and also afterLookup_ once requests are running.
    std::mutex mutex_;
    std::map<std::string, Validation> tokens_;
    std::map<std::string, QVServedItem> items_;
    std::function<void()> afterLookup_;
    std::mutex countsMutex_;  // guards the counts below, which the workers report
    std::vector<unsigned> answers_;
    std::vector<Served> served_;
    // The configured port, which the server reads through its hook. A change takes effect at the
    // next rebuildServer().
    std::atomic<long> port_{0};
    // Counts validations answered from tokens_, which lets a test prove that a request was turned
    // away before validation.
    std::atomic<int> validations_{0};
    std::atomic<bool> lookupOnMain_{false};
};

// Checks the date by its form only, not its value. `connection` is the exact text expected,
// "keep-alive" or "close".
void expectCommonHeaders(const HttpTestClient::Response& r, const char* connection) {
    static const std::regex kDate(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    EXPECT_TRUE(std::regex_match(std::string(r[http::field::date]), kDate)) << r[http::field::date];
    EXPECT_EQ(r[http::field::connection], connection);
}

// Fits the text answers to routed HTTP/1.1 requests, which are chunked and so carry no
// Content-Length. Answers to paths that are not routed do carry a length, and HTTP/1.0 gets no
// chunks, so those tests check their headers themselves.
void expectTextAnswer(const HttpTestClient::Response& r, unsigned status, const char* reason,
                      const std::string& body) {
    EXPECT_EQ(r.result_int(), status);
    EXPECT_EQ(r.reason(), reason);
    EXPECT_EQ(r.body(), body);
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(r.count(http::field::content_length), 0u);
    expectCommonHeaders(r, "keep-alive");
}

TEST_F(ContentServerTest, AnswersEveryRowOfTheTable) {
    // Each item or token below stops the request at a different stage: validation, item look-up,
    // path, status or opening the file. A directory exists on disk but is no file to send, so it
    // must end like a missing one.
    std::filesystem::create_directory(dir_.path() + "/folder");
    addToken("expired", Validation{true, false, "1"});
    addToken("nomedia", Validation{true, true, std::nullopt});
    addToken("unknown", Validation{true, true, "404"});
    addItem("nopath", QVServedItem{std::nullopt, "x", 3});
    addItem("downloading", QVServedItem{dir_.writeFile("d.pkg", "abc"), "d.pkg", 2});
    addItem("failed", QVServedItem{dir_.writeFile("e.pkg", "abc"), "e.pkg", 4});
    addItem("gone", QVServedItem{dir_.path() + "/missing.pkg", "missing.pkg", 3});
    addItem("folder", QVServedItem{dir_.path() + "/folder", "folder", 3});

    // "refused" is deliberately in no table, so it gets the default Validation and the 400 answer.
    struct Row {
        const char* token;
        unsigned status;
        const char* reason;
        const char* body;
    } rows[] = {
        {"refused", 400, "Bad Request", "Failed to validate the media token"},
        {"expired", 401, "Unauthorized", "The specified media token is no longer valid"},
        {"nomedia", 404, "Not Found", "Requested file not found"},
        {"unknown", 404, "Not Found", "Requested file not found"},
        {"nopath", 404, "Not Found", "Requested file not found"},
        {"downloading", 404, "Not Found", "File is not cached locally"},
        {"failed", 404, "Not Found", "File is not cached locally"},
        {"gone", 404, "Not Found", "Requested file not found"},
        {"folder", 404, "Not Found", "Requested file not found"},
    };
    // One connection serves all the rows, so each error answer must also leave it usable for the
    // next request.
    HttpTestClient client(port());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.token);
        auto r = client.get(std::string("/") + row.token + "/file.pkg");
        ASSERT_TRUE(r);
        expectTextAnswer(*r, row.status, row.reason, row.body);
    }
}

TEST_F(ContentServerTest, SendsTheWholeFileWithItsHeaders) {
    std::string content = patterned(1000);
    std::string path = addFile("tok", "Course.pkg", content);
    // Set up before the request, so that the completion line cannot be missed.
    LogCapture logs;
    HttpTestClient client(port());
    // The name segment of the path need not be the item's.
    auto r = client.get("/tok/other-name.zip");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->reason(), "OK");
    EXPECT_EQ(r->body(), content);
    EXPECT_EQ((*r)[http::field::accept_ranges], "bytes");
    EXPECT_EQ((*r)[http::field::content_length], "1000");
    EXPECT_EQ((*r)[http::field::content_type], "application/octet-stream; charset=binary");
    EXPECT_EQ((*r)[http::field::content_disposition], "attachment; filename=\"Course.pkg\"");
    EXPECT_EQ(r->count(http::field::content_range), 0u);
    EXPECT_EQ(r->count(http::field::transfer_encoding), 0u);
    expectCommonHeaders(*r, "keep-alive");
    // The client may have the last byte before the server writes its log line, so the check polls.
    EXPECT_TRUE(eventually(
        [&] { return logs.contains("QV Upload file completed: Item Course.pkg (" + path + ")"); }));
}

// Ranges are resolved the same way whether the file is read whole or streamed.
TEST_F(ContentServerTest, ServesRanges) {
    // 3 MiB is well above the 524288 bytes up to which a file is read whole, while the 1000-byte
    // file is below it, so the rows cover both ways of sending.
    const std::uint64_t kLarge = 3 * 1024 * 1024;
    std::string small = patterned(1000);
    std::string large = patterned(kLarge);
    addFile("small", "small.bin", small);
    addFile("large", "large.bin", large);

    // The large file has 3145728 bytes: "bytes=-100" starts at 3145728 - 100 = 3145628, and
    // "bytes=3000000-" leaves 3145728 - 3000000 = 145728. A range covering the whole file is
    // answered 200 but keeps its Content-Range, whereas the unknown unit "pages" is ignored and
    // gives a 200 without one.
    struct Case {
        const char* token;
        const char* range;
        unsigned status;
        const char* contentRange;  // nullptr: no header
        std::uint64_t start;       // the bytes expected, for 200 and 206
        std::uint64_t length;
    } cases[] = {
        {"small", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"small", "bytes=0-", 200, "bytes 0-999/1000", 0, 1000},
        {"small", "bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"small", "bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"small", "bytes=-5000", 200, "bytes 0-999/1000", 0, 1000},
        {"small", "bytes=1000-", 416, "bytes */1000", 0, 0},
        {"small", "bytes=1000-1999", 416, "bytes */1000", 0, 0},
        {"small", "bytes=0-1,5-9", 416, "bytes */1000", 0, 0},
        {"small", "pages=0-99", 200, nullptr, 0, 1000},
        {"large", "bytes=1048576-2097151", 206, "bytes 1048576-2097151/3145728", 1048576, 1048576},
        {"large", "bytes=-100", 206, "bytes 3145628-3145727/3145728", 3145628, 100},
        {"large", "bytes=3000000-", 206, "bytes 3000000-3145727/3145728", 3000000, 145728},
        {"large", "bytes=0-", 200, "bytes 0-3145727/3145728", 0, kLarge},
        {"large", "bytes=3145728-", 416, "bytes */3145728", 0, 0},
    };
    HttpTestClient client(port());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " " + c.range);
        auto r = client.get(std::string("/") + c.token + "/f.bin",
                            std::string("Range: ") + c.range + "\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), c.status);
        if (c.contentRange)
            EXPECT_EQ((*r)[http::field::content_range], c.contentRange);
        else
            EXPECT_EQ(r->count(http::field::content_range), 0u);
        // A refused range gets a short text in place of the file, so there are no file bytes to
        // compare.
        if (c.status == 416) {
            EXPECT_EQ(r->count(http::field::content_disposition), 0u);  // no file
            EXPECT_LT(r->body().size(), 100u);
            continue;
        }
        const std::string& content = std::string(c.token) == "small" ? small : large;
        EXPECT_EQ((*r)[http::field::content_length], std::to_string(c.length));
        // Compared inside EXPECT_TRUE, so a failure does not print megabytes of binary data.
        EXPECT_TRUE(r->body() == content.substr(c.start, c.length)) << "wrong bytes";
    }
}

TEST_F(ContentServerTest, OtherPathsAndMethodsGetCannot) {
    // The token and the file are good, so a 404 below can only come from the path or the method.
    addFile("tok", "file.pkg", "abc");
    struct Case {
        const char* request;
        const char* body;
    } cases[] = {
        {"GET /tok/file.pkg/more HTTP/1.1", "Cannot GET /tok/file.pkg/more"},
        {"GET /tok/file_1.pkg HTTP/1.1", "Cannot GET /tok/file_1.pkg"},
        {"GET /tok HTTP/1.1", "Cannot GET /tok"},
        {"GET /to%zzk/file.pkg HTTP/1.1", "Cannot GET /to%zzk/file.pkg"},
        {"POST /tok/file.pkg HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         "Cannot POST /tok/file.pkg"},
        {"DELETE /tok/file.pkg HTTP/1.1", "Cannot DELETE /tok/file.pkg"},
    };
    HttpTestClient client(port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string raw = c.request;
        // The POST row already brings its blank line and body; the other rows get a Host line and
        // the end of the header here.
        if (raw.find("\r\n\r\n") == std::string::npos) raw += "\r\nHost: x\r\n\r\n";
        client.send(raw);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 404);
        EXPECT_EQ(r->body(), c.body);
        EXPECT_EQ((*r)[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ((*r)[http::field::content_length], std::to_string(std::strlen(c.body)));
        EXPECT_EQ(r->count(http::field::transfer_encoding), 0u);
        expectCommonHeaders(*r, "keep-alive");
    }
    // Routing comes before validation, so none of these requests reached the validation hook.
    EXPECT_EQ(validations_.load(), 0);

    // HEAD is not routed either; its answer has the headers of the GET answer but no body,
    // so the connection stays usable.
    client.send("HEAD /tok/file.pkg HTTP/1.1\r\nHost: x\r\n\r\n");
    http::response_parser<http::string_body> head;
    // Content-Length says 25 but no body follows a HEAD answer. Without skip the parser would wait
    // for those 25 bytes.
    head.skip(true);
    boost::beast::flat_buffer buf;
    http::read(client.socket(), buf, head);
    EXPECT_EQ(head.get().result_int(), 404);
    EXPECT_EQ(head.get()[http::field::content_length], "25");  // "Cannot HEAD /tok/file.pkg"
    // The read may fetch more than the header into the buffer; an empty one shows that no body
    // bytes arrived with it.
    EXPECT_EQ(buf.size(), 0u);
}

TEST_F(ContentServerTest, EscapesQuotesOfTheFileName) {
    addFile("tok", "My \"Best\" Book.epub", "epub");
    HttpTestClient client(port());
    auto r = client.get("/tok/book.epub");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    // A bare quote would end the quoted file name early, so each one is sent with a backslash
    // before it.
    EXPECT_EQ((*r)[http::field::content_disposition],
              "attachment; filename=\"My \\\"Best\\\" Book.epub\"");
    EXPECT_EQ((*r)[http::field::content_type], "application/epub+zip");
}

// Both sides of the size where reading whole gives way to streaming, and a large file,
// arrive intact.
TEST_F(ContentServerTest, SendsFilesIntact) {
    // 524288 is the last size read whole and 524289 the first one streamed. Size 0 must still give
    // a 200 with a length of 0.
    const std::uint64_t sizes[] = {0, 1, 524288, 524289, 64ull * 1024 * 1024};
    HttpTestClient client(port());
    for (std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        std::string token = "t" + std::to_string(size);
        std::string content = patterned(size);
        addFile(token, token + ".bin", content);
        auto r = client.get("/" + token + "/f.bin");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200);
        EXPECT_EQ((*r)[http::field::content_length], std::to_string(size));
        EXPECT_EQ(r->body().size(), size);
        // The size is checked separately above, so a cut-off body shows up as a number; the
        // digests only tell whether the bytes are the same.
        EXPECT_TRUE(sha256(r->body()) == sha256(content)) << "digest differs";
    }
}

// A device that goes away mid-transfer, by a reset or by an orderly close, ends it at once:
// the file is closed, no completion is logged, and the server goes on serving.
TEST_F(ContentServerTest, ClientDisconnectEndsTheTransfer) {
    // Far more than the socket buffers hold, so the server is still sending when the device
    // leaves.
    std::string path = addFile("big", "big.bin", patterned(64ull * 1024 * 1024));
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        // Created anew for each round, so lines from the reset cannot count against the orderly
        // close.
        LogCapture logs;
        {
            HttpTestClient client(port());
            // A small receive buffer keeps the server waiting on this client.
            int size = 4096;
            ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size,
                         sizeof size);
            client.send("GET /big/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            std::string got(65536, '\0');
            // Once 64 KiB have arrived the answer is surely under way, and the file should be open
            // exactly once.
            boost::asio::read(client.socket(), boost::asio::buffer(got));
            EXPECT_TRUE(eventually([&] { return openDescriptorsOn(path) == 1; }));
            // Lingering with a time of zero makes the close at the end of this block send a reset;
            // otherwise it is an orderly close.
            if (reset) {
                struct linger l {
                    1, 0
                };  // as a device that vanishes
                ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
        }
        EXPECT_TRUE(eventually([&] { return openDescriptorsOn(path) == 0; }))
            << "the file stayed open after the device left";
        // A device that leaves is an ordinary event, so it is logged neither as a completion nor
        // as an error.
        EXPECT_EQ(logs.countStartingWith("QV Upload file completed"), 0);
        EXPECT_EQ(logs.countStartingWith("QV Error"), 0);
    }

    addFile("small", "s.bin", "still here");
    HttpTestClient again(port());
    auto r = again.get("/small/s.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "still here");
}

// The counting goes through the hooks: a file answer counts its status and all its bytes,
// one the device broke off counts the bytes sent until then as a partial transfer.
TEST_F(ContentServerTest, CountsWholeAndBrokenOffTransfers) {
    const std::uint64_t bigSize = 64ull * 1024 * 1024;
    addFile("small", "s.bin", patterned(1000));
    addFile("big", "big.bin", patterned(bigSize));
    // Returns a copy made under the lock, so the test can poll and inspect it while the workers go
    // on reporting.
    const auto servedOf = [&](const std::string& itemId) {
        std::lock_guard lock(countsMutex_);
        std::vector<Served> out;
        for (const auto& s : served_)
            if (s.itemId == itemId) out.push_back(s);
        return out;
    };

    {
        HttpTestClient client(port());
        auto r = client.get("/small/s.bin");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200);
    }
    // The report can come after the client has the whole answer, so the test waits for it before
    // it reads the entry.
    ASSERT_TRUE(eventually([&] { return !servedOf("id-small").empty(); }));
    auto small = servedOf("id-small");
    // One answer makes one report with its total, not one for each piece sent.
    ASSERT_EQ(small.size(), 1u);
    // Only the file's bytes count; the header is left out.
    EXPECT_EQ(small[0].bytes, 1000u);
    EXPECT_TRUE(small[0].whole);

    {
        HttpTestClient client(port());
        int size = 4096;  // keeps the server waiting on this client
        ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        client.send("GET /big/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got(65536, '\0');
        // The client goes out of scope right after this read, which breaks the transfer off with
        // most of the 64 MiB unsent.
        boost::asio::read(client.socket(), boost::asio::buffer(got));
    }
    ASSERT_TRUE(eventually([&] { return !servedOf("id-big").empty(); }))
        << "the broken-off transfer was not counted";
    auto big = servedOf("id-big");
    ASSERT_EQ(big.size(), 1u);
    EXPECT_FALSE(big[0].whole);
    // At least what the device read (the header included), never the whole file.
    EXPECT_GE(big[0].bytes, 65536u - 1024u);
    EXPECT_LT(big[0].bytes, bigSize);

    std::lock_guard lock(countsMutex_);
    // The broken-off answer counts as a 200 as well, because its status had been sent before the
    // device left.
    EXPECT_EQ(answers_, (std::vector<unsigned>{200, 200}));
}

// A request too large to read whole is answered with its status, then the connection ends;
// a request that arrives in pieces is read whole.
TEST_F(ContentServerTest, RequestsTooLargeOrInPieces) {
    addFile("small", "s.bin", "in pieces");
    // The first request has a header line of more than 20000 bytes. The second only announces
    // 100000 bytes and sends none of them, so the refusal must come from the Content-Length alone.
    struct Case {
        std::string request;
        unsigned status;
        const char* body;
    } cases[] = {
        {"GET /small/s.bin HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431,
         "Request header too large"},
        {"POST /small/s.bin HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413,
         "Request body too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A new connection for each case, since the server ends it after such an answer.
        HttpTestClient client(port());
        client.send(c.request);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), c.status);
        EXPECT_EQ(r->body(), c.body);
        EXPECT_EQ((*r)[http::field::connection], "close");
        EXPECT_TRUE(client.closedByServer(true));
    }
    HttpTestClient client(port());
    const std::string request = "GET /small/s.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request has 38 bytes, so it goes out as five pieces of 7 and one of 3, which splits the
    // request line as well as the header line. The pauses make it likely that the server reads
    // them separately.
    for (std::size_t i = 0; i < request.size(); i += 7) {
        client.send(request.substr(i, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "in pieces");
}

TEST_F(ContentServerTest, Http10GetsCloseAndNoChunks) {
    // Above 524288 bytes, so the first case covers a streamed file.
    std::string content = patterned(600000);
    addFile("tok", "f.bin", content);
    // One case for each kind of answer: a file, a text after validation, and a path that is not
    // routed. The second would be chunked in HTTP/1.1; HTTP/1.0 has no chunks, so it must carry a
    // length instead.
    struct Case {
        const char* target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/tok/f.bin", 200, content},
        {"/refused/f.bin", 400, "Failed to validate the media token"},
        {"/a/b/c", 404, "Cannot GET /a/b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpTestClient client(port());
        client.send(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
        auto r = client.read();
        ASSERT_TRUE(r);
        // Beast gives the version as major times ten plus minor, so 10 stands for HTTP/1.0.
        EXPECT_EQ(r->version(), 10u);
        EXPECT_EQ(r->result_int(), c.status);
        EXPECT_TRUE(r->body() == c.body);
        EXPECT_EQ(r->count(http::field::transfer_encoding), 0u);
        EXPECT_EQ((*r)[http::field::content_length], std::to_string(c.body.size()));
        expectCommonHeaders(*r, "close");
        EXPECT_TRUE(client.closedByServer());
    }
}

TEST_F(ContentServerTest, KeepsTheConnectionForSeveralRequests) {
    std::string small = patterned(2000);
    std::string large = patterned(700000);
    addFile("small", "s.bin", small);
    addFile("large", "l.bin", large);
    HttpTestClient client(port());
    // The second round makes a streamed file follow a 404, so each kind of answer is also tested
    // as the one before another request.
    for (int round = 0; round < 2; ++round) {
        auto a = client.get("/large/l.bin");
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->body() == large);
        auto b = client.get("/small/s.bin", "Range: bytes=10-19\r\n");
        ASSERT_TRUE(b);
        EXPECT_EQ(b->body(), small.substr(10, 10));
        auto c = client.get("/refused/s.bin");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->result_int(), 400);
        auto d = client.get("/x/y/z");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->result_int(), 404);
        // Points at the responses inside the optionals, which avoids copying the large body.
        for (const auto* r : {&*a, &*b, &*c, &*d}) expectCommonHeaders(*r, "keep-alive");
    }
    // Several requests sent at once are answered in order.
    client.send(
        "GET /small/s.bin HTTP/1.1\r\nRange: bytes=0-4\r\n\r\n"
        "GET /small/s.bin HTTP/1.1\r\nRange: bytes=5-9\r\n\r\n");
    auto first = client.read();
    auto second = client.read();
    ASSERT_TRUE(first && second);
    // Different ranges of the same file make a swapped order visible.
    EXPECT_EQ(first->body(), small.substr(0, 5));
    EXPECT_EQ(second->body(), small.substr(5, 5));

    // A device that asks to close gets its answer, then the connection ends.
    auto last = client.get("/small/s.bin", "Connection: close\r\n");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body(), small);
    EXPECT_EQ((*last)[http::field::connection], "close");
    EXPECT_TRUE(client.closedByServer());
}

// A rebuild moves the server to the port configured now; a transfer already running goes on.
TEST_F(ContentServerTest, RebuildMovesToTheNewPort) {
    // Large enough that the transfer is still running when the server is rebuilt.
    std::string content = patterned(32ull * 1024 * 1024);
    addFile("big", "big.bin", content);
    unsigned short oldPort = port();

    HttpTestClient inFlight(oldPort);
    inFlight.send("GET /big/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading 1024 bytes proves that the answer has begun. They hold the start of the response and
    // are joined with the rest further down.
    std::string head(1024, '\0');
    boost::asio::read(inFlight.socket(), boost::asio::buffer(head));

    unsigned short newPort;
    // With the old port again the test could not tell whether the server had moved.
    do newPort = freePort();
    while (newPort == oldPort);
    // For port 50000 the value is 65536 + 50000 = 115536, whose lower 16 bits are 50000 again.
    port_ = 0x10000 | newPort;  // only the lower 16 bits count
    LogCapture logs;
    ASSERT_TRUE(server_->rebuildServer());
    EXPECT_TRUE(logs.contains("QV : Rebuilding Server"));
    EXPECT_EQ(port(), newPort);
    // The old listener must be gone by the time rebuildServer() returns, although the connection
    // it accepted earlier lives on.
    EXPECT_FALSE(canConnect(oldPort));

    addFile("small", "s.bin", "on the new port");
    HttpTestClient client(newPort);
    auto r = client.get("/small/s.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "on the new port");

    // The rest of the first answer still arrives.
    std::string rest;
    boost::system::error_code ec;
    std::string piece(1 << 20, '\0');
    std::size_t want = content.size();
    std::string all = head;
    // The connection is kept alive, so an end of stream may not come and the loop has to count.
    // This bound is enough as long as the header fits in the 1024 bytes read first; the check at
    // the end of the loop stops exactly when the body is complete.
    while (ec != boost::asio::error::eof && all.size() < head.size() + want) {
        std::size_t n = inFlight.socket().read_some(boost::asio::buffer(piece), ec);
        // Only the first n bytes of `piece` are new; the rest is left from earlier reads.
        all.append(piece, 0, n);
        // Any other error leaves `all` short, and the comparison below then fails.
        if (ec && ec != boost::asio::error::eof) break;
        std::size_t split = all.find("\r\n\r\n");
        if (split != std::string::npos && all.size() - split - 4 >= want) break;
    }
    std::size_t split = all.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_TRUE(all.substr(split + 4) == content) << "the transfer in flight was cut";
}

TEST_F(ContentServerTest, ListenFailureIsLogged) {
    boost::asio::io_context io;
    // Listens for the whole test, so the server's attempt on the same port has to fail.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 0});
    unsigned short busy = taken.local_endpoint().port();
    port_ = busy;
    LogCapture logs;
    EXPECT_FALSE(server_->rebuildServer());
    // The old listener is not kept after a failed rebuild: the server then reports port 0.
    EXPECT_EQ(port(), 0);
    EXPECT_TRUE(logs.contains(fmt::format(
        "QV Error: Server startListening error: Address already in use on port: {}", busy)))
        << (logs.lines().empty() ? "" : logs.lines().back());
}

// Neither the look-up nor the transfer needs the main queue: with the main queue held busy
// right after the look-up, a streamed file still arrives in full.
TEST_F(ContentServerTest, TransferDoesNotNeedTheMainQueue) {
    std::string content = patterned(8ull * 1024 * 1024);
    addFile("big", "big.bin", content);
    std::mutex m;
    std::condition_variable cv;
    bool received = false;
    std::atomic<bool> releasedByClient{false};
    afterLookup_ = [&] {
        MainQueue::shared().post([&] {
            bool released = false;
            {
                std::unique_lock lock(m);
                released = cv.wait_for(lock, std::chrono::seconds(10), [&] { return received; });
            }
            // Told last: once it is, the test may end, and `m` with it.
            releasedByClient = released;
        });
    };
    HttpTestClient client(port());
    auto r = client.get("/big/big.bin");
    {
        std::lock_guard lock(m);
        received = true;
    }
    cv.notify_all();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body() == content);
    EXPECT_TRUE(eventually([&] { return releasedByClient.load(); }));
    std::lock_guard lock(mutex_);
    afterLookup_ = nullptr;
}

// Every way a device can hold a connection without doing its part ends after the server's
// time-outs (lowered here), and the connection's descriptors go back.
TEST_F(ContentServerTest, SlowAndIdleConnectionsAreClosed) {
    QVServerLimits limits;
    // At 300 ms each, the time-outs end a connection well within the 10 seconds that eventually()
    // allows.
    limits.requestTimeout = limits.idleTimeout = limits.sendTimeout =
        std::chrono::milliseconds(300);
    // Builds a second server in place of the one from SetUp, because the limits are handed over at
    // construction.
    start(limits);
    std::string big = addFile("big", "big.bin", patterned(32ull * 1024 * 1024));
    addFile("small", "s.bin", "small");
    // Each action leaves the connection in a state in which only a time-out can end it: no
    // request, no further request, or an answer that is not read.
    struct Case {
        const char* name;
        std::function<void(HttpTestClient&)> act;
    } cases[] = {
        {"silent after connecting", [](HttpTestClient&) {}},
        {"idle after an answer",
         [](HttpTestClient& c) {
             auto r = c.get("/small/s.bin");
             ASSERT_TRUE(r);
             EXPECT_EQ(r->body(), "small");
         }},
        {"never reads a large answer",
         [](HttpTestClient& c) {
             // With so small a receive buffer and 32 MiB to send, the server soon cannot send any
             // more.
             int size = 4096;
             ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
             c.send("GET /big/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(port());
        c.act(client);
        // No other client is connected, so zero means that this connection was closed.
        EXPECT_TRUE(eventually([&] { return server_->openConnections() == 0; }))
            << "the connection was kept";
        // The transfer given up must have closed its file too.
        EXPECT_EQ(openDescriptorsOn(big), 0);
    }

    // A request trickled a byte at a time is cut off although bytes keep arriving (far too
    // slowly to reach the header limit first).
    HttpTestClient client(port());
    // The header has no blank line at its end, and the loop only goes on to pad it with "a", so
    // the request never becomes complete.
    std::string request = "GET /small/s.bin HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    bool closed = false;
    // 750 bytes at 20 ms each last about 15 seconds, while a limit of 300 ms should cut the
    // request off after some 15 bytes.
    for (std::size_t i = 0; !closed && i < 750; ++i) {
        boost::system::error_code ec;
        boost::asio::write(client.socket(),
                           boost::asio::buffer(i < request.size() ? &request[i] : "a", 1), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A write to the closed connection fails only after the close has become known here, so
        // the server's own count is asked as well.
        closed = ec || server_->openConnections() == 0;
    }
    EXPECT_TRUE(closed) << "a trickled request held its connection";
    EXPECT_TRUE(client.closedByServer(true));
}

// Beyond the budget, the connection that has waited longest for a request makes room for a
// new one; when every connection is busy, a new one is closed at once.
TEST_F(ContentServerTest, ConnectionsBeyondTheBudget) {
    QVServerLimits limits;
    limits.connections = 3;
    start(limits);
    addFile("small", "s.bin", "within the budget");
    std::vector<std::unique_ptr<HttpTestClient>> held;
    for (std::size_t i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<HttpTestClient>(port()));
        // Waiting for each connection to be counted as idle fixes their order, so held[0] is
        // certain to be the one that has waited longest.
        ASSERT_TRUE(eventually([&] { return server_->idleConnections() == i + 1; }));
    }
    HttpTestClient extra(port());
    auto r = extra.get("/small/s.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "within the budget");
    EXPECT_TRUE(held[0]->closedByServer(true)) << "the longest idle connection was kept";
    // The three are now held[1], held[2] and extra, so the budget is full again.
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 3; }));

    // Each remaining connection has begun a request: none is idle.
    for (auto* c : {held[1].get(), held[2].get(), &extra}) c->send("GET /small/s.bin HTTP/1.1\r\n");
    // The server must have read the beginnings before the next client connects; otherwise it could
    // still close one of them as idle.
    ASSERT_TRUE(eventually([&] { return server_->idleConnections() == 0; }));
    LogCapture logs;
    HttpTestClient late(port());
    late.send("GET /small/s.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(late.closedByServer(true)) << "a connection over the budget was kept";
    EXPECT_TRUE(
        logs.contains("QV : 3 device connections open; new ones are closed until some end"));
    // The busy connections were not disturbed by the refusal: each one completes the request it
    // had begun and gets its answer.
    for (auto* c : {held[1].get(), held[2].get(), &extra}) {
        c->send("Host: x\r\n\r\n");
        auto answer = c->read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), "within the budget");
    }
}

// With every file slot taken, a further file answer waits for one instead of failing, and
// no more files are open than the slots allow.
TEST_F(ContentServerTest, FileAnswersWaitForAFreeSlot) {
    QVServerLimits limits;
    // A single slot, so one unfinished file answer is enough to hold up the next.
    limits.fileAnswers = 1;
    start(limits);
    // Larger than the socket buffers hold: the answer stays under way while the device
    // does not read.
    const std::string content = patterned(48ull * 1024 * 1024);
    std::string big = addFile("big", "big.bin", content);
    std::string small = addFile("small", "s.bin", "after the big one");

    HttpTestClient slow(port());
    slow.send("GET /big/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got(65536, '\0');
    boost::asio::read(slow.socket(), boost::asio::buffer(got));
    // The open file shows that the big answer has the slot before the second request is sent.
    ASSERT_TRUE(eventually([&] { return openDescriptorsOn(big) == 1; }));

    HttpTestClient waiting(port());
    waiting.send("GET /small/s.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives a wrong early answer time to show up before the two checks for its absence.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(openDescriptorsOn(small), 0) << "a second file was opened beyond the slots";
    // FIONREAD tells how many bytes have arrived without reading them, so the later read still
    // finds the whole answer.
    int pending = 0;
    ::ioctl(waiting.socket().native_handle(), FIONREAD, &pending);
    EXPECT_EQ(pending, 0) << "the waiting answer was sent before a slot was free";

    // The big answer ends; the waiting one takes its slot and is answered in full.
    const std::size_t whole = got.find("\r\n\r\n") + 4 + content.size();
    std::string rest(whole - got.size(), '\0');
    boost::asio::read(slow.socket(), boost::asio::buffer(rest));
    EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) + rest == content);
    auto r = waiting.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), "after the big one");
    EXPECT_TRUE(eventually([&] { return openDescriptorsOn(big) + openDescriptorsOn(small) == 0; }));
}

// With no descriptor left, an accept fails; the listener waits before the next try instead
// of spinning, and serves the waiting connection once descriptors come back.
TEST_F(ContentServerTest, AcceptPausesWhileDescriptorsRunOut) {
    addFile("small", "s.bin", "after the shortage");
    boost::asio::io_context io;
    // Opened now because connect() on an open socket needs no further descriptor, so it works
    // during the shortage.
    boost::asio::ip::tcp::socket waiting(io);  // made while there is a descriptor for it
    waiting.open(boost::asio::ip::tcp::v4());

    // Uses up every descriptor below a limit lowered just above those open now.
    struct Exhaustion {
        rlimit old{};
        std::vector<int> fds;
        Exhaustion() {
            ::getrlimit(RLIMIT_NOFILE, &old);
            // The limit applies to the descriptor's number, not to how many are open, so it is set
            // from the highest number in use. With 20 as the highest it becomes 36, and the loop
            // below takes the free numbers up to 35.
            int highest = 0;
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
                highest = std::max(highest, std::stoi(e.path().filename().string()));
            rlimit low = old;
            low.rlim_cur = static_cast<rlim_t>(highest + 16);
            ::setrlimit(RLIMIT_NOFILE, &low);
            // Ends when open() fails, which means no number below the limit is free.
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
        }
        ~Exhaustion() {
            // Gives the descriptors back at the end of the scope, even if an ASSERT leaves it
            // early.
            for (int fd : fds) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &old);
        }
    };
    {
        LogCapture logs;
        Exhaustion exhaustion;
        // Succeeds although the server cannot accept: the kernel completes the connection and
        // keeps it in the listener's queue.
        waiting.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
        ASSERT_TRUE(eventually([&] { return server_->acceptErrors() > 0; }));
        const auto errors = server_->acceptErrors();
        const auto since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Measured, because a sleep can last longer than asked. For exactly 500 ms the check
        // allows 500 / 100 + 2 = 7 further tries.
        const auto elapsed = std::chrono::steady_clock::now() - since;
        // At most one try per pause (100 ms); a listener that spins tries thousands of times.
        EXPECT_LE(server_->acceptErrors() - errors,
                  static_cast<std::uint64_t>(elapsed / std::chrono::milliseconds(100)) + 2);
        // The shortage is logged once, not at each failed try.
        EXPECT_EQ(logs.countStartingWith("QV Error: Server accept error: "), 1);
    }
    // The descriptors are free again here, so the listener's next try can accept the connection
    // that has been waiting.
    std::string request = "GET /small/s.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(waiting, boost::asio::buffer(request));
    timeval tv{20, 0};
    ::setsockopt(waiting.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    boost::system::error_code ec;
    http::read(waiting, buffer, answer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), "after the shortage");
}

// One device's validations go out one at a time here; the next ones wait, a device with too
// many waiting is answered 503, one that hangs up takes its waiting validation with it, and
// another device never waits behind the first.
// Validations the test answers itself, one at a time.
struct HeldApi {
    std::mutex mutex;
    std::vector<QVAPI::SuccessBlock> held;
    int sent = 0;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    // Answers the oldest held validation on the main queue, as the transport would.
    void answerOldest() {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(held.empty());
        auto success = std::move(held.front());
        held.erase(held.begin());
        MainQueue::shared().post([success] { success(nlohmann::json{{"mediaId", "id-tok"}}); });
    }
    // Makes `executor` hold what is sent through it.
    static std::shared_ptr<HeldApi> on(qvtest::FakeApiExecutor& executor) {
        auto api = std::make_shared<HeldApi>();
        executor.onExecute = [api](const QVApiRequest&, QVAPI::SuccessBlock success,
                                   QVAPI::ErrorBlock) {
            std::lock_guard lock(api->mutex);
            ++api->sent;
            api->held.push_back(std::move(success));
        };
        return api;
    }
};

// A request that arrives while the one before it waits for its validation is read and
// answered after that answer, on the same connection; so is one that arrives during an answer.
TEST_F(ContentServerTest, RequestsArrivingDuringAValidationOrAnAnswerFollowIt) {
    auto api = HeldApi::on(modelApi_);
    model_ = std::make_unique<QVServerModel>(modelApi_);
    const std::string large = patterned(8 * 1024 * 1024);
    addFile("tok", "f.bin", large);
    HttpTestClient client(port());
    const auto ask = [&](const char* range) {
        client.send(std::string("GET /tok/f.bin HTTP/1.1\r\nHost: x\r\n") + range + "\r\n");
    };
    const auto answered = [&](const std::string& body, const char* what) {
        ASSERT_TRUE(eventually([&] { return api->count() == 1; })) << what;
        api->answerOldest();
        auto r = client.read();
        ASSERT_TRUE(r) << what;
        EXPECT_TRUE(r->body() == body) << what;
    };

    ask("");
    ASSERT_TRUE(eventually([&] { return api->count() == 1; }));
    // The device sends on before its first answer (it may, though few do).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ask("Range: bytes=0-2\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answered(large, "whole, while the next request waited");
    answered(large.substr(0, 3), "the range sent during the validation");

    // The next request comes while the large answer streams to a device not reading yet.
    ask("");
    ASSERT_TRUE(eventually([&] { return api->count() == 1; }));
    api->answerOldest();
    ask("Range: bytes=3-5\r\n");
    auto whole = client.read();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body() == large);
    answered(large.substr(3, 3), "the range sent during the answer");
    // And the connection goes on as before.
    ask("Range: bytes=6-8\r\n");
    answered(large.substr(6, 3), "the next request");
    EXPECT_EQ(api->sent, 5);
}

TEST_F(ContentServerTest, ValidationsAreBoundedPerDevice) {
    auto api = HeldApi::on(modelApi_);
    model_ = std::make_unique<QVServerModel>(modelApi_, QVServerModel::Bounds{1, 2});
    addFile("tok", "f.bin", "granted");
    auto ask = [&](const char* from) {
        auto c = std::make_unique<HttpTestClient>(port(), from);
        c->send("GET /tok/f.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        return c;
    };

    auto first = ask("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return api->count() == 1; }));
    auto second = ask("127.0.0.1");
    auto third = ask("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 3; }));
    auto fourth = ask("127.0.0.1");
    auto busy = fourth->read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->result_int(), 503);
    EXPECT_EQ((*busy)[http::field::retry_after], "1");
    EXPECT_EQ(api->count(), 1u);

    third.reset();  // hangs up while its validation waits
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 3; }))
        << "the connection that hung up was kept for its validation";
    auto other = ask("127.0.0.2");
    ASSERT_TRUE(eventually([&] { return api->count() == 2; }))
        << "another device waited behind the first";

    api->answerOldest();  // the first device's: the second request's goes out
    auto r1 = first->read();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->body(), "granted");
    ASSERT_TRUE(eventually([&] { return api->count() == 2; }));
    api->answerOldest();  // the other device's
    api->answerOldest();  // the second request's
    for (auto* c : {other.get(), second.get()}) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "granted");
    }
    std::lock_guard lock(api->mutex);
    EXPECT_EQ(api->sent, 3) << "the withdrawn validation went out";
}

}  // namespace
// A server whose workers host their API calls ends the validations still at the API when it
// ends: each one's completion runs once, on the worker that started it, before the server
// is gone, and the device's block with it.
TEST(ContentServerHosting, EndingTheServerEndsItsValidationsAtTheApiOnce) {
    // An API that takes connections and never answers: nobody accepts on its socket.
    const int api = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(api, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(api, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(api, 16), 0);
    ASSERT_EQ(::getsockname(api, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = fmt::format("http://127.0.0.1:{}/v", ntohs(address.sin_port));

    api::ApiEngine engine({.connections = 8, .threads = 1});
    std::mutex m;
    std::multiset<std::thread::id> startedOn, endedOn;
    std::vector<int> codes;  // curl codes
    std::atomic<int> started{0}, blocks{0};
    QVContentServerHooks hooks;
    hooks.validate = [&](const std::string&, const std::string&,
                         QVServerModel::Block block) -> QVServerModel::Pending {
        api::TransferRequest r;
        r.method = "GET";
        r.url = url;
        r.done = [&, block](api::TransferResult result) {
            {
                std::lock_guard lock(m);
                endedOn.insert(std::this_thread::get_id());
                codes.push_back(result.curlCode);
            }
            block(false, false, std::nullopt);
            ++blocks;
        };
        {
            std::lock_guard lock(m);
            startedOn.insert(std::this_thread::get_id());
        }
        engine.start(std::move(r));
        ++started;
        return {};
    };
    hooks.lookup = [](const std::string&) { return std::optional<QVServedItem>(); };
    hooks.port = [] { return 0L; };
    hooks.api = &engine;
    auto server = std::make_unique<QVContentServer>(hooks, 2, QVServerLimits{});
    ASSERT_TRUE(server->startListener());
    std::vector<std::unique_ptr<HttpTestClient>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<HttpTestClient>(server->listeningPort()));
        devices.back()->send(fmt::format("GET /t{}/f.bin HTTP/1.1\r\nHost: x\r\n\r\n", i));
    }
    ASSERT_TRUE(eventually([&] { return started == 3; }));

    server.reset();
    EXPECT_EQ(blocks.load(), 3) << "a validation was not ended with the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(m);
    EXPECT_EQ(codes, std::vector<int>(3, CURLE_ABORTED_BY_CALLBACK));
    EXPECT_EQ(endedOn, startedOn);
    ::close(api);
}

}  // namespace qv
