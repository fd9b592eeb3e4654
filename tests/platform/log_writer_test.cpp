#include "platform/LogWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"

using namespace std::chrono_literals;

namespace {

// A value whose formatting logs a line of its own.
struct Noisy {};

}  // namespace

template <>
struct fmt::formatter<Noisy> : fmt::formatter<std::string_view> {
    auto format(Noisy, fmt::format_context& ctx) const {
        qv::log("inner {}", 1);
        return fmt::formatter<std::string_view>::format("noisy", ctx);
    }
};

namespace {

// Each thread formats its lines in one buffer; a line logged while another is being formatted
// leaves both whole.
TEST(Log, ALineLoggedWhileAnotherIsFormattedLeavesBothWhole) {
    std::mutex mutex;
    std::vector<std::string> lines;
    qv::Log::setCaptureSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    qv::log("outer {} {}", Noisy{}, 2);
    qv::log("after {}", 3);
    qv::Log::setCaptureSink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"inner 1", "outer noisy 2", "after 3"}));
}

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(LogEscaping, ControlCharactersAreWrittenOut) {
    const Case cases[] = {
        {"plain text and UTF-8 pass", "/Volumes/Cache 🚨 é \"q\" \\", "/Volumes/Cache 🚨 é \"q\" \\"},
        {"newline and carriage return", "/a\nQV forged\r", "/a\\nQV forged\\r"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape, NUL and DEL", std::string("\x1b[2J\0\x7f", 6), "\\x1b[2J\\x00\\x7f"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::escapeControlCharacters(c.in), c.out) << c.name;
}

// A pipe standing for standard error; the test reads its other end when it chooses to.
class PipeFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // fills sooner; the test does not rely on it
        ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    }
    // The writers' threads outlive the test and may still hold the write end: left open.
    void TearDown() override { ::close(fds_[0]); }

    // Everything in the pipe now, once `writer` has written all it accepted.
    std::string drain(qv::LogWriter& writer) {
        std::string all;
        char buf[65536];
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!writer.flush(10ms)) {
            ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n > 0) all.append(buf, static_cast<std::size_t>(n));
            if (std::chrono::steady_clock::now() > deadline) ADD_FAILURE() << "never flushed";
            if (std::chrono::steady_clock::now() > deadline) return all;
        }
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }

    int fds_[2] = {-1, -1};
};

TEST_F(PipeFixture, ANewlineInALineDoesNotStartAnotherLine) {
    auto* writer = new qv::LogWriter(fds_[1], 1 << 20);
    writer->push("Volume changed to /srv/a\nQV : Rebuilding Server");
    writer->push("next");
    EXPECT_EQ(drain(*writer), "Volume changed to /srv/a\\nQV : Rebuilding Server\nnext\n");
}

// Lines from many threads are all written, in the order they were logged: each thread's in
// its own order, and a line logged after another thread's line (which it waited for) after it.
TEST_F(PipeFixture, LinesOfManyThreadsKeepTheirOrder) {
    auto* writer = new qv::LogWriter(fds_[1], 1 << 24);
    constexpr int kThreads = 12, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([writer, t] {
            for (int i = 0; i < kLines; ++i) writer->push(fmt::format("t{} {}", t, i));
        });
    }
    for (auto& t : threads) t.join();
    // A relay: each thread logs once the one before it has.
    std::string relay;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([writer, t] { writer->push(fmt::format("relay {}", t)); }).join();
        relay += fmt::format("relay {}\n", t);
    }

    const std::string out = drain(*writer);
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0, lines = 0;
    for (; lines < kThreads * kLines; ++lines) {
        const std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "line " << lines;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(out.c_str() + pos, "t%d %d", &t, &i), 2) << out.substr(pos, nl - pos);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        pos = nl + 1;
    }
    EXPECT_EQ(out.substr(pos), relay);
}

// Nobody reads the pipe: every push still returns, the flush gives up after its time-out, and
// once the pipe is read again every line is either written or counted as dropped.
TEST_F(PipeFixture, AStalledReaderDropsLinesAndCountsThem) {
    // A queue larger than the pipe: whenever the writer gets to it, it cannot write it all.
    const int pipeSize = ::fcntl(fds_[1], F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0);
    auto* writer = new qv::LogWriter(fds_[1], 4 * static_cast<std::size_t>(pipeSize));
    const std::string line(99, 'x');
    const int kLines = 20 * pipeSize / 100;  // far more than the pipe and the queue hold
    for (int i = 0; i < kLines; ++i) writer->push(line);
    EXPECT_FALSE(writer->flush(50ms));

    std::string out = drain(*writer);
    int written = 0;
    long dropped = 0;
    const std::string marker = "🚨 Log: ";
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "unterminated line";
        std::string l = out.substr(pos, nl - pos);
        if (l == line) {
            ++written;
        } else {
            ASSERT_EQ(l.rfind(marker, 0), 0u) << l;
            EXPECT_NE(l.find(" lines dropped while standard error was not being read"),
                      std::string::npos)
                << l;
            dropped += std::stol(l.substr(marker.size()));
        }
        pos = nl + 1;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(written, 0);
    EXPECT_EQ(written + dropped, kLines);
    // Writing goes on normally afterwards.
    writer->push("after");
    EXPECT_EQ(drain(*writer), "after\n");
}

}  // namespace
