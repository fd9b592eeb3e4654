/*
 * Turns the argument list of the qvcachectl tool into one command, carries it out and answers its
 * exit status. run() sorts the arguments into options and words, sets the root folder, and hands
 * over to the command named by the first word. The defaults command works on the settings file
 * directly; the others ask the daemon through call(), check the outcome and only then read the
 * reply. Results go to the output stream and errors to the error stream, both passed in by the
 * caller. The root has to be set before a command runs, because the socket and the settings file
 * are looked up through Paths.
 */
#include "tools/qvcachectl/Cli.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "platform/SettingsDomain.h"
#include "shared/ControlCodec.h"
#include "shared/StatusTexts.h"
#include "tools/qvcachectl/ControlClient.h"
#include "tools/qvcachectl/DefaultsText.h"

namespace qv::ctl {

namespace {

using control::Method;
using nlohmann::json;
using Outcome = CallResult::Outcome;

// Printed in full only for --help; a usage error just points to it. The option names, the -TYPE
// words and the exit numbers are repeated here by hand, so a change to the parser or to the exit
// constants has to be carried over.
constexpr std::string_view kUsage = R"(usage: qvcachectl [--root DIR] [--json] [--yes] COMMAND

Commands:
  status                       the daemon's status and the cache volume
  resync                       start a synchronisation now
  reset                        delete the whole cache and end the daemon (asks first)
  volume                       the cache volume's figures
  items                        every item: status, sizes, download progress, requests served
  defaults read [KEY]          the daemon's settings, or one of them
  defaults write KEY TYPE VALUE
                               TYPE: -bool, -int, -string, -date (ISO 8601) or -dict (JSON;
                               "startTime"/"endTime" texts become dates)
  defaults delete KEY          remove one setting

Options:
  --root DIR   the root folder of the daemon's files (default: QV_ROOT, else /)
  --json       machine-readable output for status, volume, items and defaults read
  --yes        reset without asking
  --help       this text

Exit status: 0 done, 1 refused or cancelled, 64 usage error, 69 daemon unreachable,
75 no answer in time, 76 bad answer.
)";

// The daemon answers at once; only a reset waits for the management API.
constexpr std::chrono::seconds kAnswerTimeout{30};
// Passed by commandReset alone; the other calls take the default of call().
constexpr std::chrono::seconds kResetTimeout{300};

// Filled by run() before a command starts. words[0] is the command and the rest are its arguments,
// so "defaults read KEY" gives three words.
struct Options {
    bool json = false;
    bool yes = false;
    std::vector<std::string> words;
};

// Holds references only, so the streams have to outlive the command. The commands read and write
// through these and not through std::cin or std::cout, which lets a caller supply its own streams.
struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// Answers the exit status so that a caller can report and leave in one return statement.
int usageError(Io& io, const std::string& message) {
    io.err << "qvcachectl: " << message << "\n"
           << "Try 'qvcachectl --help'.\n";
    return kExitUsage;
}

// Reports a call that did not get its reply; answers the exit status.
int callFailed(Io& io, const CallResult& r) {
    // The last three outcomes share the general report below. There is no default label, so a
    // compiler that checks switches over enums can point out a new outcome that is not handled
    // here.
    switch (r.outcome) {
        case Outcome::unreachable:
            io.err << "qvcachectl: the cache daemon is not reachable (" << r.message << ")\n";
            return kExitUnavailable;
        case Outcome::timedOut:
            io.err << "qvcachectl: " << r.message << "\n";
            return kExitTempFail;
        case Outcome::closed:
        case Outcome::failed:
        case Outcome::replied:
            break;
    }
    io.err << "qvcachectl: " << r.message << "\n";
    return kExitProtocol;
}

// Each call builds its own client, so nothing is kept between calls. The socket path is looked up
// at that moment, which is why run() sets the root first.
CallResult call(Method m, std::chrono::seconds timeout = kAnswerTimeout) {
    return ControlClient(Paths::controlSocket(), timeout).call(m);
}

// Every key is kept: a value that is neither a number nor a text becomes null instead of being
// left out. JSON has no notation for infinity or NaN, so those become null too.
json volumeToJson(const VolumeInformation& info) {
    json j = json::object();
    for (const auto& [k, v] : info) {
        if (const auto* d = std::get_if<double>(&v)) {
            j[k] = std::isfinite(*d) ? json(*d) : json(nullptr);
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            j[k] = *s;
        } else {
            j[k] = nullptr;
        }
    }
    return j;
}

// A missing key and a value of another type both give an empty text, so the caller prints a blank
// figure instead of failing. Numbers are rounded to whole ones: 1536.7 gives "1537".
std::string text(const VolumeInformation& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end()) return "";
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (const auto* d = std::get_if<double>(&it->second)) return fmt::format("{:.0f}", *d);
    return "";
}

// Bytes that are not valid UTF-8 are written as the replacement character; with the library's
// default handler dump() would throw on them. Other non-ASCII characters stay as they are, and
// nesting is indented by two spaces.
std::string dumpJson(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// A row's last-served time as ISO 8601 in UTC; empty when never served.
std::string isoTime(const std::optional<double>& seconds) {
    // The finite check has to come before the cast below, since converting NaN or infinity to an
    // integer type is undefined.
    if (!seconds || !std::isfinite(*seconds)) return "";
    // The cast drops the fraction: 1700000000.5 becomes 1700000000 and prints as
    // 2023-11-14T22:13:20Z.
    std::time_t t = static_cast<std::time_t>(*seconds);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The codec's row, with the last-served time readable.
json rowToJson(const CachedItemRow& r) {
    // The codec's own "lastServed" is overwritten. A row never served gets null, while a time that
    // is present but not finite gets an empty text.
    json j = control::itemRowToJson(r);
    j["lastServed"] = r.lastServed ? json(isoTime(r.lastServed)) : json();
    return j;
}

// Sums over the whole item list, filled by totalsOf() and printed by commandStatus. bytesReceived
// is a double because it adds up fractions of sizes; it is cut to whole bytes only when printed.
struct Totals {
    std::int64_t items = 0;
    std::int64_t cached = 0;
    std::int64_t bytesCached = 0;
    std::int64_t bytesServed = 0;
    std::int64_t requests = 0;
    std::int64_t downloading = 0;
    std::int64_t bytesToReceive = 0;  // listed sizes of the items under way
    double bytesReceived = 0;         // their fractions of those sizes
};

Totals totalsOf(const CachedItemList& rows) {
    Totals t;
    for (const auto& r : rows) {
        ++t.items;
        // Only rows with status 3 add to the cached count and the cached bytes. Requests and bytes
        // served are summed for every row, whatever its status.
        if (r.status == 3) {
            ++t.cached;
            t.bytesCached += r.bytesOnDisk;
        }
        t.bytesServed += r.bytesServed;
        t.requests += r.requests;
        if (r.downloading) {
            ++t.downloading;
            // An item without a listed size still counts as downloading but adds nothing to either
            // byte sum, so the two stay comparable. A listed size of 1000 at progress 0.25 adds
            // 1000 here and 250 to bytesReceived.
            t.bytesToReceive += r.listedSize.value_or(0);
            t.bytesReceived += r.progress * static_cast<double>(r.listedSize.value_or(0));
        }
    }
    return t;
}

// 1536 -> "1.5 KiB"; plain bytes below 1 KiB.
std::string readableBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // 4 is the last index of kUnits, so the loop cannot run past the array; larger amounts stay in
    // TiB, as in "2048.0 TiB". A new unit needs this bound raised as well.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} B", bytes)
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

int commandItems(Io& io, const Options& o) {
    CallResult r = call(Method::listItems);
    if (r.outcome != Outcome::replied) return callFailed(io, r);
    // The reply may be read only after the outcome check above. rows refers into r, so r has to
    // stay alive while the list is printed.
    const auto& rows = std::get<CachedItemList>(r.reply);
    if (o.json) {
        json out = json::array();
        for (const auto& row : rows) out.push_back(rowToJson(row));
        io.out << dumpJson(out) << "\n";
        return kExitOk;
    }
    // Only the table output has this special case; with --json an empty list has already been
    // printed as [].
    if (rows.empty()) {
        io.out << "No items.\n";
        return kExitOk;
    }
    // The heading and the rows use the same column widths, so both format strings have to change
    // together. The widths are minimums: a longer value is printed whole and pushes the rest of
    // its line to the right.
    io.out << fmt::format("{:<12} {:<28} {:<11} {:>12} {:>12} {:>9} {:>12}  {:<20}  {}\n", "ID",
                          "FILE", "STATUS", "SIZE", "ON DISK", "REQUESTS", "SERVED", "LAST SERVED",
                          "PATH");
    for (const auto& row : rows) {
        // A status without a text falls back to its number. A running download replaces either one
        // with its percentage, so progress 0.42 shows as "42%".
        std::string status = row.statusText.empty() ? std::to_string(row.status) : row.statusText;
        if (row.downloading) status = fmt::format("{:.0f}%", row.progress * 100);
        io.out << fmt::format("{:<12} {:<28} {:<11} {:>12} {:>12} {:>9} {:>12}  {:<20}  {}\n",
                              row.identifier, row.fileName, status,
                              row.listedSize ? std::to_string(*row.listedSize) : "-",
                              row.bytesOnDisk, row.requests, row.bytesServed,
                              row.lastServed ? isoTime(row.lastServed) : "-", row.path);
    }
    return kExitOk;
}

int commandStatus(Io& io, const Options& o) {
    // All three answers are collected before anything is printed, so a failed call leaves an error
    // and no half-written report. They are separate calls, so the figures may come from slightly
    // different moments.
    CallResult status = call(Method::reportStatus);
    if (status.outcome != Outcome::replied) return callFailed(io, status);
    CallResult volume = call(Method::getVolumeInformation);
    if (volume.outcome != Outcome::replied) return callFailed(io, volume);
    CallResult items = call(Method::listItems);
    if (items.outcome != Outcome::replied) return callFailed(io, items);
    std::int64_t code = std::get<std::int64_t>(status.reply);
    const auto& info = std::get<VolumeInformation>(volume.reply);
    Totals totals = totalsOf(std::get<CachedItemList>(items.reply));
    // An unknown code gives no display entry. The JSON then has null as statusText next to the raw
    // code, and the text output shows "status code N".
    auto display = statusDisplayForCode(code);
    if (o.json) {
        json j{{"status", code},
               {"statusText", display ? json(std::string(display->text)) : json()},
               {"volume", volumeToJson(info)},
               {"items", totals.items},
               {"itemsCached", totals.cached},
               {"bytesCached", totals.bytesCached},
               {"requestsServed", totals.requests},
               {"bytesServed", totals.bytesServed},
               {"downloading", totals.downloading}};
        // These two keys are present only while something is downloading, so a reader of the JSON
        // has to expect them to be missing.
        if (totals.downloading > 0) {
            j["bytesReceived"] = static_cast<std::int64_t>(totals.bytesReceived);
            j["bytesToReceive"] = totals.bytesToReceive;
        }
        io.out << dumpJson(j) << "\n";
        return kExitOk;
    }
    io.out << "Status:    "
           << (display ? std::string(display->text) : fmt::format("status code {}", code)) << "\n"
           << "Volume:    " << text(info, "path") << "\n"
           << "Used:      " << text(info, "usedSpace") << "\n"
           << "Remaining: " << text(info, "remainingSpace") << "\n"
           << "Usage:     " << text(info, "readablePercent") << "\n"
           << fmt::format("Cached:    {} of {} items, {}\n", totals.cached, totals.items,
                          readableBytes(static_cast<double>(totals.bytesCached)))
           << fmt::format("Served:    {} requests, {}\n", totals.requests,
                          readableBytes(static_cast<double>(totals.bytesServed)));
    if (totals.downloading > 0) {
        io.out << fmt::format("Downloads: {} under way, {} of {}\n", totals.downloading,
                              readableBytes(totals.bytesReceived),
                              readableBytes(static_cast<double>(totals.bytesToReceive)));
    }
    return kExitOk;
}

int commandVolume(Io& io, const Options& o) {
    CallResult volume = call(Method::getVolumeInformation);
    if (volume.outcome != Outcome::replied) return callFailed(io, volume);
    const auto& info = std::get<VolumeInformation>(volume.reply);
    if (o.json) {
        io.out << dumpJson(volumeToJson(info)) << "\n";
        return kExitOk;
    }
    // Size and available space get their unit here; the other lines print the value just as text()
    // gives it.
    io.out << "Path:      " << text(info, "path") << "\n"
           << "Size:      " << text(info, "maxSize") << " bytes\n"
           << "Available: " << text(info, "availableSpace") << " bytes\n"
           << "Used:      " << text(info, "usedSpace") << "\n"
           << "Remaining: " << text(info, "remainingSpace") << "\n"
           << "Usage:     " << text(info, "readablePercent") << "\n";
    return kExitOk;
}

int commandResync(Io& io) {
    CallResult r = call(Method::resync);
    if (r.outcome != Outcome::replied) return callFailed(io, r);
    // A reply of false is a refusal, not a failed call, and has its own exit status. Success means
    // only that the synchronisation was started, not that it has finished.
    if (!std::get<bool>(r.reply)) {
        io.err << "qvcachectl: the daemon refused the resynchronisation\n";
        return kExitFailed;
    }
    io.out << "Synchronisation started.\n";
    return kExitOk;
}

int commandReset(Io& io, const Options& o) {
    if (!o.yes) {
        io.out << kResetAlertMessage << "\n"
               << kResetAlertInformative << "\n"
               << "Type " << kResetOkButton << " to continue, anything else to "
               << kResetCancelButton << ": " << std::flush;
        // If the input has ended, the answer stays empty and nothing is confirmed, so a script
        // without input needs --yes. The comparison is exact: "ok" followed by a space cancels.
        std::string answer;
        std::getline(io.in, answer);
        if (answer != kResetOkButton && answer != "ok" && answer != "OK") {
            io.out << "\nCancelled: nothing was reset.\n";
            return kExitFailed;
        }
    }
    CallResult r = call(Method::reset, kResetTimeout);
    // The daemon ends once the reset is done and never answers: a closed connection is success.
    if (r.outcome == Outcome::closed ||
        (r.outcome == Outcome::replied && std::get<bool>(r.reply))) {
        io.out << "The daemon is resetting the cache and restarts empty.\n";
        return kExitOk;
    }
    // A reply of true was handled above, so a reply here means false. What remains for callFailed
    // is an unreachable daemon, a timeout or a failed call.
    if (r.outcome == Outcome::replied) {
        io.err << "qvcachectl: the daemon refused the reset\n";
        return kExitFailed;
    }
    return callFailed(io, r);
}

int commandDefaults(Io& io, const Options& o) {
    const auto& w = o.words;
    // w[0] is "defaults" itself, so the verb is w[1] and the key w[2]. The size checks below count
    // those words too.
    if (w.size() < 2) return usageError(io, "defaults needs read, write or delete");
    SettingsDomain domain(Paths::settingsDomainFile());
    const std::string& verb = w[1];
    if (verb == "read") {
        if (w.size() > 3) return usageError(io, "defaults read takes at most one KEY");
        // The whole domain is the answer unless a key is given, in which case its value replaces
        // it.
        Value value = Value(domain.read());
        if (w.size() == 3) {
            auto v = domain.get(w[2]);
            if (!v) {
                io.err << "qvcachectl: the setting \"" << w[2] << "\" does not exist\n";
                return kExitFailed;
            }
            value = *v;
        }
        if (o.json) {
            io.out << dumpJson(valueToJson(value)) << "\n";
        } else {
            io.out << formatValue(value) << "\n";
        }
        return kExitOk;
    }
    if (verb == "write") {
        if (w.size() != 5) return usageError(io, "defaults write takes KEY TYPE VALUE");
        std::string error;
        // For "defaults write KEY -int 5", w[3] is "-int" and w[4] is "5". A value that does not
        // parse ends as a usage error before set() is called, so the setting keeps its old value.
        auto value = parseTypedValue(w[3], w[4], &error);
        if (!value) return usageError(io, error);
        if (!domain.set(w[2], std::move(*value))) {
            io.err << "qvcachectl: cannot write " << domain.path() << "\n";
            return kExitSoftware;
        }
        return kExitOk;
    }
    if (verb == "delete") {
        if (w.size() != 3) return usageError(io, "defaults delete takes one KEY");
        bool existed = false;
        // The lambda records whether the key was there. The result of the write is checked first,
        // so a file that cannot be written is reported as such and not as a missing setting.
        bool written = domain.update([&](Dict& d) { existed = d.erase(w[2]) > 0; });
        if (!written) {
            io.err << "qvcachectl: cannot write " << domain.path() << "\n";
            return kExitSoftware;
        }
        if (!existed) {
            io.err << "qvcachectl: the setting \"" << w[2] << "\" does not exist\n";
            return kExitFailed;
        }
        return kExitOk;
    }
    return usageError(io, "defaults needs read, write or delete, not " + verb);
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    Io io{in, out, err};
    Options o;
    std::optional<std::string> root;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only arguments starting with two dashes are options, so "-int" or a value such as "-5"
        // passes through as a word. Options may stand before or after the command.
        if (optionsEnded || a.size() < 2 || a.rfind("--", 0) != 0) {
            o.words.push_back(a);
        } else if (a == "--") {
            // Lets a value start with two dashes: in "defaults write KEY -string -- --x" the "--"
            // is dropped and "--x" becomes the fifth word.
            optionsEnded = true;
        } else if (a == "--help") {
            // Takes effect as soon as it is met, so later arguments are not checked and no command
            // runs.
            out << kUsage;
            return kExitOk;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--yes") {
            o.yes = true;
        } else if (a == "--root") {
            if (i + 1 == args.size()) return usageError(io, "--root needs a folder");
            // Takes the next argument whatever it looks like, and moves i on so that it is not
            // read again as a word. If --root is given more than once, the last one counts.
            root = args[++i];
        } else if (a.rfind("--root=", 0) == 0) {
            // 7 is the length of "--root=". With nothing after the sign, root is set to an empty
            // text, which still keeps the environment from being asked.
            root = a.substr(7);
        } else {
            return usageError(io, "unknown option " + a);
        }
    }
    if (root) {
        Paths::setRoot(*root);
    } else {
        Paths::setRootFromEnvironment();
    }
    if (o.words.empty()) return usageError(io, "no command given");
    const std::string& command = o.words[0];
    // Runs the command only if it is the sole word. commandDefaults is called without this check
    // because it counts its own words.
    auto noArguments = [&](auto&& fn) {
        return o.words.size() == 1 ? fn() : usageError(io, command + " takes no arguments");
    };
    if (command == "status") return noArguments([&] { return commandStatus(io, o); });
    if (command == "volume") return noArguments([&] { return commandVolume(io, o); });
    if (command == "items") return noArguments([&] { return commandItems(io, o); });
    if (command == "resync") return noArguments([&] { return commandResync(io); });
    if (command == "reset") return noArguments([&] { return commandReset(io, o); });
    if (command == "defaults") return commandDefaults(io, o);
    return usageError(io, "unknown command " + command);
}

}  // namespace qv::ctl
