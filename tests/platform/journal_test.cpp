/*
 * Checks what reaches the journal by standing in for it: a datagram socket in a temporary folder
 * takes the entries that Journal sends, directly or through LogWriter, and field() picks single
 * values out of them. These tests send first and receive afterwards, since the socket queues
 * entries and receiving blocks until one is there. The priority of a line and the choice not to
 * use the journal are tested without a socket.
 */
#include "platform/Journal.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/LogWriter.h"
#include "tests/support/TestSupport.h"

namespace {

// Reads one field of a native-protocol entry, in either of its two forms.
std::optional<std::string> field(const std::string& entry, const std::string& name) {
    std::size_t at = 0;
    while (at < entry.size()) {
        // Whichever comes first after the name tells the form: '=' starts text up to the newline,
        // while a newline starts an eight-byte little-endian length, the raw bytes and a closing
        // newline.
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
            // With end at 7 and a value of 3 bytes, the length fills 8 to 15, the value starts at
            // 16 and the next field at 20.
            value = entry.substr(end + 9, n);
            at = end + 9 + n + 1;
        }
        if (key == name) return value;
    }
    return std::nullopt;
}

// The journal's end of its socket, in a temporary folder.
struct JournalSocket {
    qvtest::TempDir dir;
    std::string path = dir.path() + "/journal.sock";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    JournalSocket() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), addr.sun_path);
        // A failed bind leaves fd at -1, which the tests assert against and the destructor skips.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::close(fd), fd = -1;
    }
    ~JournalSocket() {
        if (fd >= 0) ::close(fd);
    }
    // One recv takes one datagram, so a call never returns parts of two entries.
    std::string receive() {
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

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
    JournalSocket socket;
    ASSERT_GE(socket.fd, 0);
    const std::string event = "🚨 updateItemStatus error: {\n    code = 500;\n    message = x=y;\n}";
    qv::Journal journal(socket.path, "com.quorvane.cacheDaemon");
    ASSERT_TRUE(journal.send(event));
    ASSERT_TRUE(journal.send("Item is already cached: 7"));

    std::string first = socket.receive();
    EXPECT_EQ(field(first, "MESSAGE"), event);
    EXPECT_EQ(field(first, "PRIORITY"), "3");
    EXPECT_EQ(field(first, "SYSLOG_IDENTIFIER"), "com.quorvane.cacheDaemon");
    std::string second = socket.receive();
    EXPECT_EQ(field(second, "MESSAGE"), "Item is already cached: 7");
    EXPECT_EQ(field(second, "PRIORITY"), "6");
}

// The log under the journal: each event one entry with its line breaks, other control
// characters still written out, and nothing on standard error.
TEST(Journal, TheLogSendsEachEventAsOneEntry) {
    JournalSocket socket;
    ASSERT_GE(socket.fd, 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // Its thread outlives the test: the writer and the pipe's write end are left alone.
    auto* writer = new qv::LogWriter(fds[1], 1 << 20, qv::Journal(socket.path, "qvtest"));
    writer->push("🚨 getAvailableItems error: {\n    message = \"\x1b[2J\";\n}");
    // The writer's own thread does the sending, so wait for it before looking at the socket.
    ASSERT_TRUE(writer->flush(std::chrono::seconds(10)));
    EXPECT_EQ(field(socket.receive(), "MESSAGE"),
              "🚨 getAvailableItems error: {\n    message = \"\\x1b[2J\";\n}");
    char buf[16];
    // The read end does not block and the write end is still open, so an empty pipe gives an error
    // here, not 0 or a hang.
    EXPECT_LT(::read(fds[0], buf, sizeof buf), 0);
    ::close(fds[0]);
}

TEST(Journal, NotUsedWhenStandardErrorIsNotTheJournal) {
    ::setenv("JOURNAL_STREAM", "1:1", 1);
    // The variable holds a device and inode number. These do not match standard error, so its
    // being set is not enough.
    EXPECT_FALSE(qv::Journal::forStandardError("x"));
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(qv::Journal::forStandardError("x"));
}

}  // namespace
