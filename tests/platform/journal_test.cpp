#include "platform/Journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// Reads one field of a native-protocol entry, in either of its two forms.
std::optional<std::string> field(const std::string& entry, const std::string& name) {
    std::size_t at = 0;
    while (at < entry.size()) {
        std::size_t end = entry.find_first_of("=\n", at);
        if (end == std::string::npos) return std::nullopt;
        std::string key = entry.substr(at, end - at);
        std::string value;
        if (entry[end] == '=') {
            std::size_t nl = entry.find('\n', end);
            value = entry.substr(end + 1, nl - end - 1);
            at = nl + 1;
        } else {
            std::uint64_t n = 0;
            for (int i = 0; i < 8; ++i)
                n |= std::uint64_t(static_cast<unsigned char>(entry[end + 1 + i])) << (8 * i);
            value = entry.substr(end + 9, n);
            at = end + 9 + n + 1;
        }
        if (key == name) return value;
    }
    return std::nullopt;
}

TEST(Journal, PriorityFollowsTheMarksOfTheLine) {
    struct Case {
        const char* line;
        qv::LogPriority priority;
    };
    const Case cases[] = {
        {"🚨 getAvailableItems error: {...}", qv::LogPriority::error},
        {"*** Terminating app due to uncaught exception", qv::LogPriority::error},
        {"Failed to update the status of remote item a.pkg(7)", qv::LogPriority::warning},
        {"Item is already cached: 7", qv::LogPriority::info},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::priorityOfLine(c.line), c.priority) << c.line;
}

// An event of several lines reaches the journal whole, as one entry, its bytes unchanged.
TEST(Journal, MultiLineEventIsOneEntry) {
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/journal.sock";
    int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::string event = "🚨 updateItemStatus error: {\n    code = 500;\n    message = x=y;\n}";
    qv::Journal journal(path, "com.quorvane.cacheDaemon");
    ASSERT_TRUE(journal.send(event));
    ASSERT_TRUE(journal.send("Item is already cached: 7"));

    char buf[8192];
    ssize_t n = ::recv(server, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string first(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(field(first, "MESSAGE"), event);
    EXPECT_EQ(field(first, "PRIORITY"), "3");
    EXPECT_EQ(field(first, "SYSLOG_IDENTIFIER"), "com.quorvane.cacheDaemon");
    n = ::recv(server, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string second(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(field(second, "MESSAGE"), "Item is already cached: 7");
    EXPECT_EQ(field(second, "PRIORITY"), "6");
    ::close(server);
}

TEST(Journal, NotUsedWhenStandardErrorIsNotTheJournal) {
    ::setenv("JOURNAL_STREAM", "1:1", 1);
    EXPECT_FALSE(qv::Journal::forStandardError("x"));
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(qv::Journal::forStandardError("x"));
}

}  // namespace
