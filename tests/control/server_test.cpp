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
#include "tests/control/socket_client.h"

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
        heldReset_ = std::move(reply);
    }
    void reportStatus(std::function<void(std::int64_t)> reply) override {
        record("reportStatus");
        std::unique_lock lock(mutex_);
        if (holdStatus_) {
            heldStatus_ = std::move(reply);
            return;
        }
        lock.unlock();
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
        std::function<void(std::int64_t)> reply;
        {
            std::lock_guard lock(mutex_);
            holdStatus_ = false;
            reply = std::move(heldStatus_);
        }
        std::thread([reply, code = code_.exchange(0)] { reply(code); }).join();
    }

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
    std::atomic<std::int64_t> code_{2};
    bool holdStatus_ = false;
    std::function<void(std::int64_t)> heldStatus_;
    std::function<void(bool)> heldReset_;
};

class ControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvctl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socketPath_ = dir_ + "/var/run/com.quorvane.cacheDaemon.sock";
        daemon_ = std::make_shared<FakeDaemon>();
    }
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void start(PeerPolicy policy = PeerPolicy(::geteuid(), std::nullopt)) {
        server_ = std::make_unique<ControlServer>(daemon_, policy);
        std::string error;
        ASSERT_TRUE(server_->listen(socketPath_, &error)) << error;
    }

    std::string dir_, socketPath_;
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
    const Case cases[] = {
        {R"({"method":"resync"})", {{"reply", true}}},
        {R"({"method":"reportStatus"})", {{"reply", 5}}},
        {R"({"method":"reportStatus"})", {{"reply", 0}}},
        {R"({"method":"getVolumeInformation"})",
         {{"reply", {{"path", "/srv/cache"}, {"usagePercent", nullptr}, {"usedSpace", "0.0 B"}}}}},
    };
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
        {"", "request is malformed JSON"},
        // A line exactly at the limit is still read and answered.
        {std::string(control::kMaxLineBytes, ' '), "request is malformed JSON"},
    };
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
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{"resync"});
}

TEST_F(ControlServerTest, AnOversizeLineClosesTheConnectionUnanswered) {
    start();
    std::vector<std::string> logged;
    std::mutex logMutex;
    Log::setCaptureSink([&](const std::string& l) {
        std::lock_guard lock(logMutex);
        logged.push_back(l);
    });
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    // No newline at all: the server must not wait for one forever.
    client.send(std::string(control::kMaxLineBytes + 1, 'x'));
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(client.received(), "");
    EXPECT_TRUE(daemon_->calls().empty());
    Log::setCaptureSink(nullptr);
    std::lock_guard lock(logMutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("longer than 65536 bytes"), std::string::npos);
}

TEST_F(ControlServerTest, RequestsOfOneConnectionAreAnsweredInOrder) {
    start();
    daemon_->setCode(1);
    daemon_->holdStatusReplies();
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    // Both requests in one write: the second must wait until the first has been answered.
    client.send("{\"method\":\"reportStatus\"}\n{\"method\":\"resync\"}\n");
    ASSERT_TRUE(daemon_->waitForCalls(1));
    EXPECT_TRUE(client.quietFor(200ms));
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{"reportStatus"});
    daemon_->releaseStatus();
    auto first = client.readLine();
    auto second = client.readLine();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::parse(*first), json({{"reply", 1}}));
    EXPECT_EQ(json::parse(*second), json({{"reply", true}}));
}

TEST_F(ControlServerTest, ConnectionsAreServedSideBySideOffTheCallingThread) {
    start();
    SocketClient resetting(socketPath_);
    ASSERT_TRUE(resetting.connected());
    resetting.send("{\"method\":\"reset\"}\n");
    ASSERT_TRUE(daemon_->waitForCalls(1));

    // The reset is never answered; another client is not held up by it.
    SocketClient other(socketPath_);
    ASSERT_TRUE(other.connected());
    other.send("{\"method\":\"resync\"}\n");
    auto line = other.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), json({{"reply", true}}));
    EXPECT_TRUE(resetting.quietFor(100ms));

    for (auto id : daemon_->threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(ControlServerTest, SocketHasMode0660AndReplacesAStaleOne) {
    // A socket file left behind by a process that ended without removing it.
    fs::create_directories(fs::path(socketPath_).parent_path());
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_FALSE(SocketClient(socketPath_).connected());
    start();
    struct stat st {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    client.send("{\"method\":\"resync\"}\n");
    EXPECT_TRUE(client.readLine());
}

TEST_F(ControlServerTest, RefusesToListenOverSomethingThatIsNotASocket) {
    fs::create_directories(fs::path(socketPath_).parent_path());
    std::ofstream(socketPath_) << "keep me";
    ControlServer server(daemon_, PeerPolicy(::geteuid(), std::nullopt));
    std::string error;
    EXPECT_FALSE(server.listen(socketPath_, &error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    std::ifstream in(socketPath_);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(ControlServerTest, APathTooLongForASocketIsAnError) {
    ControlServer server(daemon_, PeerPolicy(::geteuid(), std::nullopt));
    std::string error;
    EXPECT_FALSE(server.listen(dir_ + "/" + std::string(120, 'a') + ".sock", &error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

TEST_F(ControlServerTest, CloseEndsOpenConnections) {
    start();
    SocketClient client(socketPath_);
    ASSERT_TRUE(client.connected());
    client.send("{\"method\":\"resync\"}\n");
    ASSERT_TRUE(client.readLine());
    server_->close();
    EXPECT_TRUE(client.waitForClose());
}

// The peer check needs a client of another user: a child process that drops to "nobody".
class ControlPeerTest : public ControlServerTest {
  protected:
    static constexpr uid_t kNobody = 65534;
    static constexpr gid_t kControlGroup = 4242;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
        ControlServerTest::SetUp();
    }

    // Runs a client as uid/gid nobody with the given supplementary groups; answers what it
    // read before the server closed, or "<open>" when the connection stayed open without data.
    std::string requestAsNobody(std::vector<gid_t> groups) {
        int pipefd[2];
        if (::pipe(pipefd) != 0) return "<pipe>";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipefd[0]);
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
                    out = client.closed() ? client.received() : "<open>";
                }
            }
            (void)!::write(pipefd[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(pipefd[1]);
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

    void openSocketToEveryone() {
        // The file mode would keep nobody out before the peer check is reached.
        ASSERT_EQ(::chmod(socketPath_.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
};

TEST_F(ControlPeerTest, AnotherUserIsRefusedWithoutAnswerAndOneLogLine) {
    start(PeerPolicy(::geteuid(), kControlGroup));
    openSocketToEveryone();
    std::vector<std::string> logged;
    std::mutex logMutex;
    Log::setCaptureSink([&](const std::string& l) {
        std::lock_guard lock(logMutex);
        logged.push_back(l);
    });
    EXPECT_EQ(requestAsNobody({}), "");
    Log::setCaptureSink(nullptr);
    EXPECT_TRUE(daemon_->calls().empty());
    std::lock_guard lock(logMutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("refused for uid 65534"), std::string::npos) << logged[0];
}

TEST_F(ControlPeerTest, AMemberOfTheControlGroupIsServed) {
    start(PeerPolicy(::geteuid(), kControlGroup));
    // The socket belongs to the control group, so its members get through mode 0660.
    struct stat st {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kControlGroup);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(requestAsNobody({kControlGroup}), R"({"reply":true})");
}

TEST_F(ControlPeerTest, WithoutAControlGroupOnlyRootAndTheDaemonsUserAreServed) {
    start();
    openSocketToEveryone();
    EXPECT_EQ(requestAsNobody({kControlGroup}), "");
    SocketClient root(socketPath_);
    root.send("{\"method\":\"resync\"}\n");
    EXPECT_EQ(root.readLine(), R"({"reply":true})");
}

}  // namespace
}  // namespace qv
