#pragma once
// The journal's native protocol: one datagram per entry to the journal's socket, so an event
// whose text holds several lines stays one entry, with its priority. Used only when standard
// error is the journal's stream (JOURNAL_STREAM names it), so a terminal or a pipe gets plain
// lines as before.

#include <optional>
#include <string>
#include <string_view>

#include "platform/File.h"

namespace qv {

// syslog priorities, as the journal reads them.
enum class LogPriority { error = 3, warning = 4, info = 6 };

// The priority of one of the daemon's log lines, by the marks its texts carry.
LogPriority priorityOfLine(std::string_view line);

// One entry: MESSAGE (length-prefixed when it holds a newline), PRIORITY, SYSLOG_IDENTIFIER.
std::string journalEntry(std::string_view message, LogPriority priority,
                         std::string_view identifier);

class Journal {
  public:
    // The journal, when standard error is connected to it; nullopt otherwise.
    static std::optional<Journal> forStandardError(std::string identifier);
    Journal(std::string socketPath, std::string identifier);
    Journal(Journal&& other) noexcept = default;
    Journal& operator=(Journal&&) = delete;

    // Answers whether the journal took the entry; the caller writes the line itself otherwise.
    bool send(std::string_view message) const;

  private:
    std::string socketPath_;
    std::string identifier_;
    UniqueFd fd_;
};

}  // namespace qv
