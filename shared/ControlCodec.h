#pragma once
// The control socket's wire format: one JSON object per line, UTF-8, each way.
//   request  {"method":"reportStatus"}
//   reply    {"reply":true} | {"reply":2} | {"reply":{...volume entries...}}
//            | {"reply":[{"id":"10","fileName":...}, ...]}
//   failure  {"error":"..."}
// The one codec used by the daemon, qvcachectl and the status window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "shared/QVCacheDaemonProtocol.h"

namespace qv::control {

// A line longer than this (without its newline) is refused and ends the connection.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Replies may be longer: the item list has one row per cached item. Clients frame the
// daemon's answers with this limit.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// The operations a client may ask for. A new operation is added here and to the method table
// in ControlCodec.cpp (its name and reply kind); the daemon's dispatch answers it.
enum class Method { resync, reset, reportStatus, getVolumeInformation, listItems };

std::string_view methodName(Method method);
std::optional<Method> methodFromName(std::string_view name);

// A reply's value; which alternative a method answers with is fixed by replyKind().
using Reply = std::variant<bool, std::int64_t, VolumeInformation, CachedItemList>;
enum class ReplyKind { boolean, integer, volume, items };
ReplyKind replyKind(Method method);

struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
};

// Each encode function answers one line including its "\n".
std::string encodeRequest(Method method);
std::string encodeReply(const Reply& reply);
std::string encodeError(std::string_view message);

// One row of the item list as the reply carries it; qvcachectl's --json output starts from it.
nlohmann::json itemRowToJson(const CachedItemRow& row);

// Decodes one request line (without its newline). A line that is not a JSON object, has no
// text "method" or names an unknown method gives a Failure whose message suits {"error":...}.
std::variant<Method, Failure> decodeRequest(std::string_view line);

// Decodes the reply line to a request of `method`: the value, or the daemon's {"error":...},
// or a Failure describing a line that is not a reply of the expected kind.
std::variant<Reply, Failure> decodeReply(Method method, std::string_view line);

// Splits a byte stream into lines. Feed it what a read returned; take lines until none is left.
// Once a line grows past its limit the framer is overflowed for good: the stream has no
// trustworthy line boundaries after that.
class LineFramer {
  public:
    explicit LineFramer(std::size_t maxLineBytes = kMaxLineBytes) : maxLine_(maxLineBytes) {}
    void append(std::string_view bytes);
    // The next complete line without its "\n" (a trailing "\r" is kept: the peers send none).
    std::optional<std::string> nextLine();
    bool overflowed() const { return overflowed_; }
    // Bytes received after the last complete line.
    std::size_t pendingBytes() const { return buffer_.size() - start_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // bytes after start_ already known to hold no newline
    bool overflowed_ = false;
    std::size_t maxLine_;
};

}  // namespace qv::control
