/*
 * Turns control requests and replies into single lines of JSON and back, and cuts a byte stream
 * into such lines. The kMethods table ties a method to its wire name and reply kind, and both
 * directions look it up there. Decoding goes through parseObject, which yields an object or a
 * reason, and reports bad input as a Failure. LineFramer knows nothing of JSON: a reader appends
 * what it received, calls nextLine until it gives nothing, and then checks overflowed() to tell an
 * unfinished line from a refused one.
 */
#include "shared/ControlCodec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::control {

namespace {

using nlohmann::json;

struct MethodEntry {
    Method method;
    std::string_view name;
    ReplyKind kind;
};

// The names are the wire text, so changing one breaks peers that still use the old spelling. Row
// order is free, since both lookups search by value.
constexpr MethodEntry kMethods[] = {
    {Method::resync, "resync", ReplyKind::boolean},
    {Method::reset, "reset", ReplyKind::boolean},
    {Method::reportStatus, "reportStatus", ReplyKind::integer},
    {Method::getVolumeInformation, "getVolumeInformation", ReplyKind::volume},
    {Method::listItems, "listItems", ReplyKind::items},
};

// The search result is dereferenced directly, so each Method must have a row in kMethods.
const MethodEntry& entryFor(Method method) {
    return *std::find_if(std::begin(kMethods), std::end(kMethods),
                         [method](const MethodEntry& e) { return e.method == method; });
}

// Texts from the settings (a volume path) need not be valid UTF-8; such bytes become U+FFFD
// instead of making the whole reply fail.
std::string line(const json& j) {
    // An indent of -1 keeps the object on one line, and dump escapes newlines inside texts. The
    // "\n" added here is therefore the only one, which is what lets LineFramer split on it.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json toJson(const VolumeEntry& entry) {
    if (const auto* d = std::get_if<double>(&entry)) {
        // JSON has no NaN or infinity: a number that is not finite travels as null.
        return std::isfinite(*d) ? json(*d) : json(nullptr);
    }
    if (const auto* s = std::get_if<std::string>(&entry)) return json(*s);
    return json(nullptr);
}

// A missing key, a null and a number written as 1.0 all give nullopt; the caller picks the
// fallback.
std::optional<std::int64_t> integerIn(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned 64-bit. One above 9223372036854775807
    // would come out negative from the conversion below.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

std::string textIn(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> numberIn(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A row without an identifier is no row; other missing keys take their empty values.
std::optional<CachedItemRow> rowFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto id = j.find("id");
    if (id == j.end() || !id->is_string()) return std::nullopt;
    CachedItemRow row;
    row.identifier = id->get<std::string>();
    row.fileName = textIn(j, "fileName");
    row.status = integerIn(j, "status").value_or(0);
    row.statusText = textIn(j, "statusText");
    row.listedSize = integerIn(j, "size");
    row.bytesOnDisk = integerIn(j, "bytesOnDisk").value_or(0);
    row.path = textIn(j, "path");
    auto downloading = j.find("downloading");
    row.downloading =
        downloading != j.end() && downloading->is_boolean() && downloading->get<bool>();
    row.progress = numberIn(j, "progress").value_or(0);
    row.requests = integerIn(j, "requests").value_or(0);
    row.bytesServed = integerIn(j, "bytesServed").value_or(0);
    row.lastServed = numberIn(j, "lastServed");
    return row;
}

// On failure the reason goes to `why`, which must not be null; on success it is left untouched.
std::optional<json> parseObject(std::string_view text, std::string* why) {
    // The parser keeps the last of two equal keys; a line that says two things at once is
    // refused instead of guessing which one was meant.
    std::vector<std::set<std::string>> keysOfOpenObjects;
    std::optional<std::string> repeatedKey;
    // Keeps one key set per open object, so a key may recur at another level: {"a":{"a":1}} passes
    // and {"a":1,"a":2} is refused. Returning true keeps each parsed element in the result.
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                keysOfOpenObjects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                keysOfOpenObjects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keysOfOpenObjects.back().insert(parsed.get<std::string>()).second &&
                    !repeatedKey) {
                    repeatedKey = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    json j = json::parse(text.begin(), text.end(), watch, false);
    // With exceptions turned off, a syntax error yields a discarded value. Testing this first
    // means a broken line is called malformed even if a key was repeated before the error.
    if (j.is_discarded()) {
        *why = "malformed JSON";
        return std::nullopt;
    }
    if (repeatedKey) {
        *why = "ambiguous: the key \"" + *repeatedKey + "\" appears twice";
        return std::nullopt;
    }
    if (!j.is_object()) {
        *why = "not a JSON object";
        return std::nullopt;
    }
    return j;
}

json finiteOrNull(double d) {
    return std::isfinite(d) ? json(d) : json(nullptr);
}

}  // namespace

// The keys must match those rowFromJson reads. A missing size or lastServed is written as null and
// reads back as missing; a progress that is not finite is also written as null but reads back as
// 0.
json itemRowToJson(const CachedItemRow& row) {
    return json{
        {"id", row.identifier},
        {"fileName", row.fileName},
        {"status", row.status},
        {"statusText", row.statusText},
        {"size", row.listedSize ? json(*row.listedSize) : json(nullptr)},
        {"bytesOnDisk", row.bytesOnDisk},
        {"path", row.path},
        {"downloading", row.downloading},
        {"progress", finiteOrNull(row.progress)},
        {"requests", row.requests},
        {"bytesServed", row.bytesServed},
        {"lastServed", row.lastServed ? finiteOrNull(*row.lastServed) : json(nullptr)},
    };
}

std::string_view methodName(Method method) {
    return entryFor(method).name;
}

// The match is exact, including case.
std::optional<Method> methodFromName(std::string_view name) {
    for (const auto& e : kMethods) {
        if (e.name == name) return e.method;
    }
    return std::nullopt;
}

ReplyKind replyKind(Method method) {
    return entryFor(method).kind;
}

std::string encodeRequest(Method method) {
    return line(json{{"method", std::string(methodName(method))}});
}

std::string encodeReply(const Reply& reply) {
    json value = std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, VolumeInformation>) {
                // Starts as an object so that an empty volume is sent as {}. A default json would
                // be null, which decodeReply refuses; the array below is there for the same
                // reason.
                json dict = json::object();
                for (const auto& [key, entry] : v) dict[key] = toJson(entry);
                return dict;
            } else if constexpr (std::is_same_v<T, CachedItemList>) {
                json rows = json::array();
                for (const auto& row : v) rows.push_back(itemRowToJson(row));
                return rows;
            } else {
                return json(v);
            }
        },
        reply);
    return line(json{{"reply", std::move(value)}});
}

std::string encodeError(std::string_view message) {
    return line(json{{"error", std::string(message)}});
}

std::variant<Method, Failure> decodeRequest(std::string_view text) {
    std::string why;
    auto j = parseObject(text, &why);
    if (!j) return Failure{"request is " + why};
    auto it = j->find("method");
    if (it == j->end() || !it->is_string()) return Failure{"request names no method"};
    // Refers into the parsed object, so `j` has to outlive its uses here.
    const auto& name = it->get_ref<const std::string&>();
    if (auto method = methodFromName(name)) return *method;
    return Failure{"unknown method: " + name};
}

std::variant<Reply, Failure> decodeReply(Method method, std::string_view text) {
    std::string why;
    auto j = parseObject(text, &why);
    if (!j) return Failure{"reply is " + why};
    // Looked for first, so an error wins over a "reply" in the same line. An error that is not
    // text is passed on as its JSON.
    if (auto err = j->find("error"); err != j->end()) {
        return Failure{err->is_string() ? err->get<std::string>() : err->dump()};
    }
    auto it = j->find("reply");
    if (it == j->end()) return Failure{"reply has no value"};
    const json& v = *it;
    std::string expected;
    switch (replyKind(method)) {
        case ReplyKind::boolean:
            if (v.is_boolean()) return Reply{v.get<bool>()};
            expected = "a boolean";
            break;
        case ReplyKind::integer:
            // The parser marks 2 as unsigned and -2 as signed, hence the two branches. A value
            // above the int64 maximum, or a float such as 2.0, falls through to the failure below.
            if (v.is_number_integer() && !v.is_number_unsigned()) {
                return Reply{v.get<std::int64_t>()};
            }
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Reply{static_cast<std::int64_t>(v.get<std::uint64_t>())};
            }
            expected = "an integer";
            break;
        case ReplyKind::volume:
            if (v.is_object()) {
                VolumeInformation info;
                for (const auto& [key, entry] : v.items()) {
                    if (entry.is_number()) {
                        info[key] = entry.get<double>();
                    } else if (entry.is_string()) {
                        info[key] = entry.get<std::string>();
                    } else if (entry.is_null()) {
                        info[key] = std::monostate{};
                    }
                    // Other kinds belong to no volume entry of ours: left out.
                }
                return Reply{std::move(info)};
            }
            expected = "an object";
            break;
        case ReplyKind::items:
            if (v.is_array()) {
                CachedItemList rows;
                for (const auto& entry : v) {
                    auto row = rowFromJson(entry);
                    // One bad row fails the whole reply, so the caller does not get a partial
                    // list.
                    if (!row) return Failure{"reply to listItems holds a row without an id"};
                    rows.push_back(std::move(*row));
                }
                return Reply{std::move(rows)};
            }
            expected = "an array";
            break;
    }
    return Failure{std::string("reply to ") + std::string(methodName(method)) + " is not " +
                   expected};
}

void LineFramer::append(std::string_view bytes) {
    if (overflowed_) return;
    // Drop consumed lines before growing, so a long-lived connection does not keep them.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // scanned_ counts from start_, so it stays right when the front is removed. Waiting until
        // half is consumed means no more bytes are moved than dropped: with 100 bytes held, start_
        // at 40 leaves them and 50 shifts the other 50.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
    // A partial line already past the limit can never become acceptable.
    if (buffer_.find('\n', start_ + scanned_) == std::string::npos &&
        buffer_.size() - start_ > maxLine_) {
        // Set only when no newline is waiting. Otherwise the limit is left to nextLine, so
        // complete lines ahead of an overlong one are still handed out.
        overflowed_ = true;
    }
}

std::optional<std::string> LineFramer::nextLine() {
    if (overflowed_) return std::nullopt;
    std::size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl == std::string::npos) {
        // Remembers what was searched, so a long line arriving in many small reads is not searched
        // from its start each time.
        scanned_ = buffer_.size() - start_;
        if (scanned_ > maxLine_) overflowed_ = true;
        return std::nullopt;
    }
    // The limit excludes the newline: with maxLine_ at 4, "abcd\n" is accepted and "abcde\n"
    // overflows. A complete line needs this test too, since append skips its own once a newline is
    // present.
    if (nl - start_ > maxLine_) {
        overflowed_ = true;
        return std::nullopt;
    }
    std::string out = buffer_.substr(start_, nl - start_);
    start_ = nl + 1;
    // The bytes after this newline have not been searched yet and may already hold another line.
    scanned_ = 0;
    // With nothing left over, the buffer is emptied at once instead of waiting for the next append
    // to drop the consumed part.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return out;
}

}  // namespace qv::control
