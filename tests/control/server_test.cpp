/*
 * Tests the control server over real Unix sockets, with FakeDaemon in place of the cache daemon. A
 * client sends a line, the server decodes it and calls the daemon on a thread of its own, and the
 * daemon's callback sends the reply back. FakeDaemon can hold answers back, which lets the tests
 * see order, idle closing and the connection cap while a request is open. ControlPeerTest adds
 * clients of another user, made by forking a child that gives up root, and therefore runs only as
 * root.
 */
#include "daemon/control/ControlServer.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "shared/ControlCodec.h"
#include "tests/control/SocketClient.h"
#include "tests/support/TestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::SocketClient;

// Answers like a daemon and records who called what on which thread. reset is never answered;
// reportStatus can be held back until release() to show that later requests wait for it.
class FakeDaemon : public QVCacheDaemonProtocol {
  public:
    void resync(std::function<void(bool)> reply) override {
        record("resync");
        reply(true);
    }
    void reset(std::function<void(bool)> reply) override {
        record("reset");
        std::lock_guard lock(mutex_);
        // The callback is kept, not dropped, so the request stays open for as long as the fake
        // daemon lives.
        heldResets_.push_back(std::move(reply));
    }
    void reportStatus(std::function<void(std::int64_t)> reply) override {
        // Recorded before the lock is taken, because record locks the same mutex and a std::mutex
        // must not be locked twice by one thread.
        record("reportStatus");
        std::unique_lock lock(mutex_);
        if (holdStatus_) {
            // There is room for one held answer: a second reportStatus held at the same time would
            // replace the first.
            heldStatus_ = std::move(reply);
            return;
        }
        // The reply runs without the lock. If it led straight on to another call of this object,
        // that call could not take the mutex.
        lock.unlock();
        // Reading the code resets it, so after setCode(5) the first request gets 5 and the next
        // one 0.
        reply(code_.exchange(0));
    }
    void getVolumeInformation(std::function<void(VolumeInformation)> reply) override {
        record("getVolumeInformation");
        reply(VolumeInformation{{"path", std::string("/srv/cache")},
                                {"usagePercent", std::nan("")},
                                {"usedSpace", std::string("0.0 B")}});
    }

    void setCode(std::int64_t c) { code_ = c; }
    void holdStatusReplies() {
        std::lock_guard lock(mutex_);
        holdStatus_ = true;
    }
    // Answers a held reportStatus from a thread of its own, as a late answer would come.
    void releaseStatus() {
        // The callback is moved out under the lock and called after it. A reportStatus must
        // already be held, since calling an empty std::function throws.
        std::function<void(std::int64_t)> reply;
        {
            std::lock_guard lock(mutex_);
            holdStatus_ = false;
            reply = std::move(heldStatus_);
        }
        // The join makes sure the callback has returned before the test goes on.
        std::thread([reply, code = code_.exchange(0)] { reply(code); }).join();
    }

    // Waits until at least n calls have been recorded and answers false after 10 seconds. Calls
    // made before the wait count too, so it does not matter whether the server or the test gets
    // here first.
    bool waitForCalls(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    // Name and thread go in under one lock, so the entries at one index of both lists belong to
    // the same call.
    void record(const std::string& name) {
        std::lock_guard lock(mutex_);
        calls_.push_back(name);
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> threads_;
    // Atomic because tests set it from their own thread while the server's threads read it outside
    // the mutex.
    std::atomic<std::int64_t> code_{2};
    bool holdStatus_ = false;
    std::function<void(std::int64_t)> heldStatus_;
    std::vector<std::function<void(bool)>> heldResets_;
};

class ControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folders below dir_ are not created here. Tests that put something at the path before
        // the server starts create them first.
        socketPath_ = dir_ + "/var/run/com.quorvane.cacheDaemon.sock";
        daemon_ = std::make_shared<FakeDaemon>();
    }
    void TearDown() override { server_.reset(); }

    // Makes the server and lets it listen. By default the policy serves the user running the test
    // and no group, and the limits are the server's own.
    void start(PeerPolicy policy = PeerPolicy(::geteuid(), std::nullopt),
               ControlServer::Limits limits = ControlServer::Limits()) {
        server_ = std::make_unique<ControlServer>(daemon_, policy, limits);
        std::string error;
        ASSERT_TRUE(server_->listen(socketPath_, &error)) << error;
    }

    qvtest::TempDir folder_{"qvctl-"};
    // Taken from folder_, which must be declared before it. The server is declared last and so is
    // destroyed first.
    const std::string dir_ = folder_.path();
    std::string socketPath_;
    std::shared_ptr<FakeDaemon> daemon_;
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, EachMethodGetsItsReply) {
    start();
    daemon_->setCode(5);
    struct Case {
        std::string request;
        json reply;
    };
    // The order matters: the two reportStatus requests show the code 5 being handed out once and 0
    // after it. The NaN in the volume arrives as null.
    const Case cases[] = {
        {R"({"method":"resync"})", {{"reply", true}}},
        {R"({"method":"reportStatus"})", {{"reply", 5}}},
        {R"({"method":"reportStatus"})", {{"reply", 0}}},
        {R"({"method":"getVolumeInformation"})",
         {{"reply", {{"path", "/srv/cache"}, {"usagePercent", nullptr}, {"usedSpace", "0.0 B"}}}}},
    };
    // One connection carries all the requests, so each case also shows that the one before left it
    // usable.
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.request + "\n"));
        auto line = client.readLine();
        ASSERT_TRUE(line) << c.request;
        EXPECT_EQ(json::parse(*line), c.reply) << c.request;
    }
}

TEST_F(ControlServerTest, BadLinesGetAnErrorAndTheConnectionStaysUsable) {
    start();
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "request is malformed JSON"},
        {"[1,2]", "request is not a JSON object"},
        {R"({"method":"format"})", "unknown method: format"},
        // The JSON parser alone would keep the last key and reset the cache.
        {R"({"method":"reportStatus","method":"reset"})",
         R"(request is ambiguous: the key "method" appears twice)"},
        {"", "request is malformed JSON"},
        // A line exactly at the limit is still read and answered.
        {std::string(control::kMaxLineBytes, ' '), "request is malformed JSON"},
    };
    // Reading the answer before the next line is sent ties each error to its own request.
    for (const auto& [request, error] : cases) {
        ASSERT_TRUE(client.send(request + "\n"));
        auto line = client.readLine();
        ASSERT_TRUE(line) << request.substr(0, 40);
        EXPECT_EQ(json::parse(*line), json({{"error", error}}));
    }
    ASSERT_TRUE(client.send("{\"method\":\"resync\"}\n"));
    auto line = client.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), json({{"reply", true}}));
    // The one recorded call is the good request at the end. The line that named both reportStatus
    // and reset ran neither.
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{"resync"});
}

TEST_F(ControlServerTest, AnOversizeLineClosesTheConnectionUnanswered) {
    start();
    std::vector<std::string> logged;
    std::mutex logMutex;
    // The sink is called from the server's threads, so the list it fills needs a mutex. The list
    // and the mutex must outlive the sink, which holds references to both.
    Log::setCaptureSink([&](const std::string& l) {
        std::lock_guard lock(logMutex);
        logged.push_back(l);
    });
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    // No newline at all: the server must not wait for one forever.
    client.send(std::string(control::kMaxLineBytes + 1, 'x'));
    EXPECT_TRUE(client.waitForClose());
    // No error line is sent, unlike for a bad line of legal length, because the framer cannot find
    // where the next request would begin.
    EXPECT_EQ(client.received(), "");
    EXPECT_TRUE(daemon_->calls().empty());
    // The sink is taken away before the list is read and before the locals it refers to go out of
    // scope.
    Log::setCaptureSink(nullptr);
    std::lock_guard lock(logMutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("longer than 65536 bytes"), std::string::npos);
}

TEST_F(ControlServerTest, RequestsOfOneConnectionAreAnsweredInOrder) {
    start();
    // Set before the replies are held: releaseStatus takes the code when it answers, which gives
    // the 1 expected below.
    daemon_->setCode(1);
    daemon_->holdStatusReplies();
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    // Both requests in one write: the second must wait until the first has been answered.
    client.send("{\"method\":\"reportStatus\"}\n{\"method\":\"resync\"}\n");
    ASSERT_TRUE(daemon_->waitForCalls(1));
    EXPECT_TRUE(client.quietFor(200ms));
    // The second request has not even reached the daemon, so it is its start that waits, not just
    // its answer.
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{"reportStatus"});
    daemon_->releaseStatus();
    auto first = client.readLine();
    auto second = client.readLine();
    ASSERT_TRUE(first && second);
    // The first line read must be the integer and the second the boolean. Had the replies been
    // swapped, the kinds would not match.
    EXPECT_EQ(json::parse(*first), json({{"reply", 1}}));
    EXPECT_EQ(json::parse(*second), json({{"reply", true}}));
}

TEST_F(ControlServerTest, ConnectionsAreServedSideBySideOffTheCallingThread) {
    start();
    SocketClient resetting(socketPath_);
    ASSERT_TRUE(resetting.connected());
    resetting.send("{\"method\":\"reset\"}\n");
    // Makes sure the reset is already open in the daemon before the other client connects.
    ASSERT_TRUE(daemon_->waitForCalls(1));

    // The reset is never answered; another client is not held up by it.
    SocketClient other(socketPath_);
    ASSERT_TRUE(other.connected());
    other.send("{\"method\":\"resync\"}\n");
    auto line = other.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), json({{"reply", true}}));
    // The unanswered reset leaves its client with an open connection and no data, and no error is
    // made up for it.
    EXPECT_TRUE(resetting.quietFor(100ms));

    // The daemon must not be called on the thread that started the server, which here is the
    // test's own.
    for (auto id : daemon_->threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(ControlServerTest, SocketHasMode0660AndReplacesAStaleOne) {
    // A socket file left behind by a process that ended without removing it.
    fs::create_directories(fs::path(socketPath_).parent_path());
    {
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves the same trace as a process that was killed.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short, so the path stays terminated.
        std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // Confirms that the file is dead before the server starts: nobody listens behind it, so
    // connecting fails.
    ASSERT_FALSE(SocketClient(socketPath_).connected());
    start();
    struct stat st {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the set-id and sticky bits along with the permissions, so none of them may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    client.send("{\"method\":\"resync\"}\n");
    EXPECT_TRUE(client.readLine());
}

TEST_F(ControlServerTest, RefusesToListenOverSomethingThatIsNotASocket) {
    fs::create_directories(fs::path(socketPath_).parent_path());
    // The stream is a temporary that is closed at the end of the statement, so the text is in the
    // file before listen looks at it.
    std::ofstream(socketPath_) << "keep me";
    ControlServer server(daemon_, PeerPolicy(::geteuid(), std::nullopt));
    std::string error;
    EXPECT_FALSE(server.listen(socketPath_, &error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    std::ifstream in(socketPath_);
    std::string content;
    std::getline(in, content);
    // The refusal must leave the file as it was. Removing it first, as is right for a stale
    // socket, would lose someone's data.
    EXPECT_EQ(content, "keep me");
}

TEST_F(ControlServerTest, APathTooLongForASocketIsAnError) {
    ControlServer server(daemon_, PeerPolicy(::geteuid(), std::nullopt));
    std::string error;
    // On Linux a socket address has room for 108 bytes of path, and 120 letters alone go past
    // that. Cutting the path short would put the socket in another place without a word.
    EXPECT_FALSE(server.listen(dir_ + "/" + std::string(120, 'a') + ".sock", &error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

TEST_F(ControlServerTest, IdleConnectionsAreClosedButOnesBeingAnsweredAreNot) {
    ControlServer::Limits limits;
    // Short enough for the test to wait out, and several times the 50 ms between two bytes of the
    // trickling client below.
    limits.idleTimeout = 200ms;
    start(PeerPolicy(::geteuid(), std::nullopt), limits);
    daemon_->holdStatusReplies();

    // The four clients differ in what they have done when the time-out comes: sent nothing, been
    // answered, be waiting for an answer, or be sending a line without an end.
    SocketClient silent(socketPath_);
    SocketClient answered(socketPath_);
    SocketClient waiting(socketPath_);
    SocketClient trickling(socketPath_);
    ASSERT_TRUE(silent.connected() && answered.connected() && waiting.connected() &&
                trickling.connected());
    answered.send("{\"method\":\"resync\"}\n");
    ASSERT_EQ(answered.readLine(), R"({"reply":true})");
    waiting.send("{\"method\":\"reportStatus\"}\n");
    // Two calls, the answered resync and the held reportStatus. From here on the waiting client
    // counts as being served.
    ASSERT_TRUE(daemon_->waitForCalls(2));

    // A line that never ends does not keep the connection open, however it is fed.
    bool trickleClosed = false;
    // Gives up after 200 turns of 50 ms, about 10 seconds. A time-out that started afresh with
    // each byte would never run out here, because the bytes come faster than every 200 ms.
    for (int i = 0; i < 200 && !trickleClosed; ++i) {
        trickleClosed = !trickling.send("{") || !trickling.quietFor(50ms);
    }
    EXPECT_TRUE(trickleClosed);
    EXPECT_TRUE(silent.waitForClose());
    EXPECT_TRUE(answered.waitForClose());
    // The request still being answered holds its connection open past the time-out.
    EXPECT_TRUE(waiting.quietFor(300ms));
    daemon_->releaseStatus();
    // The late answer still reaches the client with the default code 2. After it the connection is
    // idle like the others and is closed in its turn.
    EXPECT_EQ(waiting.readLine(), R"({"reply":2})");
    EXPECT_TRUE(waiting.waitForClose());
}

TEST_F(ControlServerTest, PastTheCapTheLongestIdleConnectionMakesRoom) {
    ControlServer::Limits limits;
    limits.maxConnections = 3;
    start(PeerPolicy(::geteuid(), std::nullopt), limits);
    std::vector<std::unique_ptr<SocketClient>> idle;
    // The clients connect one after another, so the one at index 0 has been idle the longest.
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<SocketClient>(socketPath_));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The fourth connection with a cap of 3. It is served at once, and just the oldest idle one
    // has to go.
    SocketClient newcomer(socketPath_);
    newcomer.send("{\"method\":\"resync\"}\n");
    EXPECT_EQ(newcomer.readLine(), R"({"reply":true})");
    EXPECT_TRUE(idle[0]->waitForClose());
    // The other two are asked for an answer, which shows that they are still open and still
    // served.
    for (int i = 1; i < 3; ++i) {
        idle[i]->send("{\"method\":\"resync\"}\n");
        EXPECT_EQ(idle[i]->readLine(), R"({"reply":true})") << i;
    }
}

TEST_F(ControlServerTest, PastTheCapWithNoneIdleTheNewcomerIsClosedUnanswered) {
    ControlServer::Limits limits;
    limits.maxConnections = 2;
    start(PeerPolicy(::geteuid(), std::nullopt), limits);
    qvtest::LogCapture log;
    SocketClient first(socketPath_), second(socketPath_);
    first.send("{\"method\":\"reset\"}\n");
    second.send("{\"method\":\"reset\"}\n");
    // Both resets must have reached the daemon first. Until then a connection could still count as
    // idle and would be closed to make room for the third.
    ASSERT_TRUE(daemon_->waitForCalls(2));
    SocketClient third(socketPath_);
    third.send("{\"method\":\"resync\"}\n");
    EXPECT_TRUE(third.waitForClose());
    // Neither an answer nor an error was sent, so the client sees just the end of the connection.
    EXPECT_EQ(third.received(), "");
    EXPECT_EQ(log.countStartingWith("🚨 Control connection refused for pid "), 1);
    EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"reset", "reset"}));
}

TEST_F(ControlServerTest, CloseEndsOpenConnections) {
    start();
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    client.send("{\"method\":\"resync\"}\n");
    ASSERT_TRUE(client.readLine());
    // Called directly and not left to the destructor, so the client is cut off while the server
    // object still exists.
    server_->close();
    EXPECT_TRUE(client.waitForClose());
}

// The peer check needs a client of another user: a child process that drops to "nobody".
class ControlPeerTest : public ControlServerTest {
  protected:
    // Serves as both user id and group id of the child, which is why the log lines below show
    // 65534 twice.
    static constexpr uid_t kNobody = 65534;
    // Used as a bare number, so the machine needs no group entry for it.
    static constexpr gid_t kControlGroup = 4242;

    void SetUp() override {
        // Changing to another user needs root. Skipping in SetUp leaves the test body out, and
        // TearDown then finds no server to destroy.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
        ControlServerTest::SetUp();
    }

    // Runs a client as uid/gid nobody with the given supplementary groups; answers what it
    // read before the server closed, or "<open>" when the connection stayed open without data.
    std::string requestAsNobody(std::vector<gid_t> groups) {
        // The child runs as its own process, so its result comes back to the test as text through
        // this pipe.
        int pipefd[2];
        if (::pipe(pipefd) != 0) return "<pipe>";
        pid_t pid = ::fork();
        // The server's threads stay in the parent, which goes on serving while the child acts as a
        // client. The child leaves by _exit, so it does not run the test program's own clean-up a
        // second time.
        if (pid == 0) {
            ::close(pipefd[0]);
            // The user id is given up last, because a process that is no longer root may not
            // change its groups.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0) {
                ::_exit(2);
            }
            SocketClient client(socketPath_);
            std::string out = "<no connect>";
            if (client.connected()) {
                client.send("{\"method\":\"resync\"}\n");
                if (auto line = client.readLine(5s)) {
                    out = *line;
                } else {
                    // Without a line within 5 seconds there are two outcomes: the server closed
                    // the connection, and what had arrived is reported, or it is still open.
                    out = client.closed() ? client.received() : "<open>";
                }
            }
            (void)!::write(pipefd[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(pipefd[1]);
        // The parent has closed its own writing end by now. Otherwise the read below would not see
        // the end of the data when the child exits, and the loop would wait forever.
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        ::close(pipefd[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return out;
    }

    // Connects `n` times one after another as nobody; answers how many connections the
    // server closed without a byte.
    int refusedConnectionsAsNobody(int n) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(255);
            }
            // The count travels back as the exit status, which has 8 bits, and 255 already means
            // that giving up root failed. So n has to stay below 255.
            int refused = 0;
            for (int i = 0; i < n; ++i) {
                SocketClient client(socketPath_);
                // Waits for each connection to be closed before the next is opened, so the
                // refusals come one by one.
                if (client.connected() && client.waitForClose() && client.received().empty()) {
                    ++refused;
                }
            }
            ::_exit(refused);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Gives -1 when the child was ended by a signal, so a crash cannot be taken for a count.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The refusals logged: the lines, and the connections they stand for.
    static std::pair<int, long> refusalsIn(const std::vector<std::string>& lines) {
        int count = 0;
        long connections = 0;
        // A line that names a single refusal stands for one connection, a summary line for the
        // number it gives. One of the first kind and "19 more" therefore make 2 lines and 20
        // connections.
        for (const auto& l : lines) {
            if (l.rfind("🚨 Control connection refused for uid 65534", 0) == 0) {
                ++count;
                ++connections;
            } else if (auto more = l.find(" more control connections refused, the last for uid "
                                          "65534");
                       more != std::string::npos && l.rfind("🚨 ", 0) == 0) {
                ++count;
                // The prefix is measured in bytes, since the sign at its start takes several. For
                // "19 more ..." the piece cut out is "19 more", and stol stops at the blank and
                // gives 19.
                connections += std::stol(l.substr(std::string("🚨 ").size(), more));
            }
        }
        return {count, connections};
    }

    void openSocketToEveryone() {
        // The file mode would keep nobody out before the peer check is reached.
        ASSERT_EQ(::chmod(socketPath_.c_str(), 0666), 0);
        // Connecting also needs the right to pass through the folders on the way to the socket, so
        // the file mode alone would not do.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
};

TEST_F(ControlPeerTest, AnotherUserIsRefusedWithoutAnswerAndOneLogLine) {
    // The policy names a group, but the child is started without it, so neither its user nor its
    // groups match.
    start(PeerPolicy(::geteuid(), kControlGroup));
    openSocketToEveryone();
    std::vector<std::string> logged;
    std::mutex logMutex;
    Log::setCaptureSink([&](const std::string& l) {
        std::lock_guard lock(logMutex);
        logged.push_back(l);
    });
    // An empty text means closed without a byte. A connection left open would give "<open>" and a
    // failed connect "<no connect>".
    EXPECT_EQ(requestAsNobody({}), "");
    Log::setCaptureSink(nullptr);
    EXPECT_TRUE(daemon_->calls().empty());
    std::lock_guard lock(logMutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("refused for uid 65534"), std::string::npos) << logged[0];
}

TEST_F(ControlPeerTest, ABurstOfRefusalsIsOneLineWithACount) {
    ControlServer::Limits limits;
    limits.refusalLogPeriod = std::chrono::hours(1);  // the whole burst falls into one period
    start(PeerPolicy(::geteuid(), std::nullopt), limits);
    openSocketToEveryone();
    qvtest::LogCapture log;
    // The first refusal is logged at once and the 19 after it are only counted, as the hour does
    // not end during the test.
    ASSERT_EQ(refusedConnectionsAsNobody(20), 20);
    // The count not yet told is told when the server closes.
    server_->close();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 seconds, so the test does not rely on the second line being there the
    // moment close returns.
    while (log.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("🚨 Control connection refused for uid 65534 gid 65534 pid ", 0), 0u)
        << lines[0];
    // 1 refusal in the first line and 19 here add up to the 20 connections made.
    EXPECT_EQ(lines[1].rfind("🚨 19 more control connections refused, the last for uid 65534 "
                             "gid 65534 pid ",
                             0),
              0u)
        << lines[1];
}

TEST_F(ControlPeerTest, RefusalsGoingOnAreCountedOncePerPeriod) {
    ControlServer::Limits limits;
    limits.refusalLogPeriod = 300ms;
    start(PeerPolicy(::geteuid(), std::nullopt), limits);
    openSocketToEveryone();
    qvtest::LogCapture log;
    ASSERT_EQ(refusedConnectionsAsNobody(30), 30);
    // Without a close, the period's end tells the count.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the connections told so far to reach 30, not for a number of lines, since that
    // depends on how many periods the burst spans.
    while (refusalsIn(log.lines()).second < 30 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    auto [lines, connections] = refusalsIn(log.lines());
    EXPECT_EQ(connections, 30);
    // Fewer lines than refusals shows that they were gathered, while the total of 30 shows that
    // none was lost or told twice.
    EXPECT_LT(lines, 30);
    // Nothing else was logged: each captured line is one of the two kinds that refusalsIn knows.
    EXPECT_EQ(static_cast<std::size_t>(lines), log.lines().size());
}

TEST_F(ControlPeerTest, AMemberOfTheControlGroupIsServed) {
    start(PeerPolicy(::geteuid(), kControlGroup));
    // The socket belongs to the control group, so its members get through mode 0660.
    struct stat st {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
    // The server has to hand the socket to the group itself, because the file made by root would
    // otherwise not be open to it.
    EXPECT_EQ(st.st_gid, kControlGroup);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // Only the folder was opened up, and the socket keeps mode 0660. So the child passes both the
    // file mode and the peer check through its supplementary group.
    EXPECT_EQ(requestAsNobody({kControlGroup}), R"({"reply":true})");
}

TEST_F(ControlPeerTest, WithoutAControlGroupOnlyRootAndTheDaemonsUserAreServed) {
    start();
    openSocketToEveryone();
    // The child is in the same group as in the test before, but this policy names none, so
    // membership counts for nothing.
    EXPECT_EQ(requestAsNobody({kControlGroup}), "");
    // The test runs as root here, so this client is root and the daemon's user at once.
    SocketClient root(socketPath_);
    root.send("{\"method\":\"resync\"}\n");
    EXPECT_EQ(root.readLine(), R"({"reply":true})");
}

}  // namespace
}  // namespace qv
