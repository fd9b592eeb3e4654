#include "platform/Journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    if (value.find('\n') == std::string_view::npos) {
        out += '=';
        out.append(value);
    } else {
        // Binary-safe form: the name, a newline, the length as 64-bit little-endian, the value.
        out += '\n';
        std::uint64_t n = value.size();
        for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
        out.append(value);
    }
    out += '\n';
}

// JOURNAL_STREAM is "device:inode" of the stream the manager connected.
bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    return dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace

LogPriority priorityOfLine(std::string_view line) {
    if (line.find("🚨") != std::string_view::npos || line.rfind("***", 0) == 0)
        return LogPriority::error;
    if (line.rfind("Failed", 0) == 0) return LogPriority::warning;
    return LogPriority::info;
}

std::string journalEntry(std::string_view message, LogPriority priority,
                         std::string_view identifier) {
    std::string out;
    out.reserve(message.size() + identifier.size() + 64);
    appendField(out, "MESSAGE", message);
    appendField(out, "PRIORITY", std::to_string(static_cast<int>(priority)));
    appendField(out, "SYSLOG_IDENTIFIER", identifier);
    return out;
}

std::optional<Journal> Journal::forStandardError(std::string identifier) {
    if (!standardErrorIsJournal()) return std::nullopt;
    Journal journal(kJournalSocket, std::move(identifier));
    if (!journal.fd_) return std::nullopt;
    return journal;
}

Journal::Journal(std::string socketPath, std::string identifier)
    : socketPath_(std::move(socketPath)), identifier_(std::move(identifier)) {
    if (socketPath_.size() < sizeof(sockaddr_un{}.sun_path))
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

bool Journal::send(std::string_view message) const {
    if (!fd_) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
    const std::string entry = journalEntry(message, priorityOfLine(message), identifier_);
    ssize_t sent;
    do {
        // Blocking: the log has its own thread, and a full journal socket means wait, as a
        // full pipe does.
        sent = ::sendto(fd_.get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (sent < 0 && errno == EINTR);
    // An entry too large for one datagram (the journal takes it through a memfd) is rare for
    // our lines: it goes to standard error instead.
    return sent == static_cast<ssize_t>(entry.size());
}

}  // namespace qv
