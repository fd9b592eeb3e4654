/*
 * Runs the command-line tool inside the test process against a real ControlServer whose daemon
 * gives fixed answers. Each call of ctl passes arguments and input to run and collects the exit
 * status and both output streams. The tool and the server meet through a socket path below a
 * temporary root, so startDaemon must come before a command that needs an answer. The defaults
 * commands work on the settings file alone and need no server. The last tests cover date parsing
 * and the list of keys in the shell completion.
 */
#include "tools/qvcachectl/Cli.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/control/ControlServer.h"
#include "platform/Paths.h"
#include "platform/SettingsDomain.h"
#include "shared/ControlCodec.h"
#include "shared/SettingsKeys.h"
#include "tests/control/ItemRows.h"
#include "tests/support/TestSupport.h"
#include "tools/qvcachectl/DefaultsText.h"

namespace qv::ctl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A daemon that answers from fixed values and records the methods it was asked for. Its reset
// closes every connection, as the real daemon's exit does.
class ScriptedDaemon : public QVCacheDaemonProtocol {
  public:
    void resync(std::function<void(bool)> reply) override {
        record("resync");
        reply(resyncAnswer);
    }
    void reset(std::function<void(bool)>) override {
        record("reset");
        // The reply callback is dropped and the hook runs instead, so the client gets no answer
        // and sees its connection end.
        if (onReset) onReset();
    }
    void reportStatus(std::function<void(std::int64_t)> reply) override {
        record("reportStatus");
        reply(code);
    }
    void getVolumeInformation(std::function<void(VolumeInformation)> reply) override {
        record("getVolumeInformation");
        reply(volume);
    }
    void listItems(std::function<void(CachedItemList)> reply) override {
        record("listItems");
        reply(items);
    }
    // Returns a copy made under the lock, since the server calls the daemon on threads other than
    // the test's.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // These members are the answers given. Tests change them between two runs of the tool, while
    // no request is under way.
    bool resyncAnswer = true;
    std::int64_t code = 2;
    VolumeInformation volume{{"name", std::string("Name")},
                             {"path", std::string("/srv/cache")},
                             {"availableSpace", 1e11},
                             {"maxSize", 5e11},
                             {"usedSpace", std::string("400.0 GB")},
                             {"remainingSpace", std::string("100.0 GB")},
                             {"readablePercent", std::string("80%")},
                             {"usagePercent", 80.0}};
    CachedItemList items;
    // Set by startDaemon to close the server. While it is empty, reset just records the call.
    std::function<void()> onReset;

  private:
    void record(std::string m) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(m));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// What one run of the tool leaves behind: its exit status and the text of both output streams.
struct CtlRun {
    int status;
    std::string out, err;
};

class QvcachectlTest : public ::testing::Test {
  protected:
    void SetUp() override { daemon_ = std::make_shared<ScriptedDaemon>(); }
    // Paths keeps its root for the whole process, so it is put back for the tests that follow. The
    // server goes first, while the paths still point at this test's folder.
    void TearDown() override {
        server_.reset();
        Paths::setRoot("/");
    }

    void startDaemon() {
        // The root has to be set before controlSocket is asked for, because the socket path lies
        // below it.
        Paths::setRoot(root_);
        // The policy serves the user running the test and names no group, so the tool, being in
        // the same process, is let in.
        server_ = std::make_unique<ControlServer>(daemon_, PeerPolicy(::geteuid(), std::nullopt));
        std::string error;
        ASSERT_TRUE(server_->listen(Paths::controlSocket(), &error)) << error;
        daemon_->onReset = [this] { server_->close(); };
    }

    // Puts --root before the given arguments, so the tool works below the temporary folder.
    // Without an input text, a question the tool asks meets the end of input at once.
    CtlRun ctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--root", root_});
        std::istringstream in(input);
        std::ostringstream out, err;
        int status = run(args, in, out, err);
        return {status, out.str(), err.str()};
    }

    qvtest::TempDir folder_{"qvcachectl-"};
    // Initialised from folder_, which therefore has to be declared before it. Members are
    // destroyed in reverse order, so the folder also outlives the server whose socket lies in it.
    const std::string root_ = folder_.path();
    std::shared_ptr<ScriptedDaemon> daemon_;
    std::unique_ptr<ControlServer> server_;
};

using qvtest::itemRow;

// Two cached rows (one never served) and one download a quarter done.
CachedItemList sampleRows() {
    // The totals that the tests expect come from these rows: 2048 + 1024 = 3072 bytes cached, 5120
    // bytes served in 3 requests, and 0.25 of 4194304 = 1048576 bytes received so far.
    CachedItemRow a =
        itemRow("10", "a.pdf", 3, "success", 2048, 2048, "/srv/cache/CacheItems/a.pdf");
    a.requests = 3;
    a.bytesServed = 5120;
    a.lastServed = 1700000000.0;
    CachedItemRow b =
        itemRow("11", "b.ipa", 3, "success", 1024, 1024, "/srv/cache/CacheItems/b.ipa");
    CachedItemRow c =
        itemRow("12", "c.mov", 2, "inProgress", 4194304, 0, "/srv/cache/CacheItems/c.mov");
    c.downloading = true;
    c.progress = 0.25;
    return {a, b, c};
}

TEST_F(QvcachectlTest, StatusShowsTheWindowsLineTheVolumeAndTheTotals) {
    startDaemon();
    CtlRun r = ctl({"status"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    // The text is compared as a whole, which also shows that the line about downloads is left out
    // while none is under way.
    EXPECT_EQ(r.out,
              "Status:    Up to date\n"
              "Volume:    /srv/cache\n"
              "Used:      400.0 GB\n"
              "Remaining: 100.0 GB\n"
              "Usage:     80%\n"
              "Cached:    0 of 0 items, 0 B\n"
              "Served:    0 requests, 0 B\n");
    // One status command makes three requests, in this order, and puts its report together from
    // the replies.
    EXPECT_EQ(daemon_->calls(),
              (std::vector<std::string>{"reportStatus", "getVolumeInformation", "listItems"}));

    daemon_->items = sampleRows();
    r = ctl({"status"});
    // The row under way counts towards the 3 items but not towards the 2 cached ones. 3072 bytes
    // are shown as 3.0 KiB and 5120 as 5.0 KiB.
    EXPECT_NE(r.out.find("Cached:    2 of 3 items, 3.0 KiB\n"
                         "Served:    3 requests, 5.0 KiB\n"
                         "Downloads: 1 under way, 1.0 MiB of 4.0 MiB\n"),
              std::string::npos)
        << r.out;
    // JSON output gives plain byte counts where the text rounds to units. The --json switch is
    // accepted after the command here and before it in other tests.
    json j = json::parse(ctl({"status", "--json"}).out);
    EXPECT_EQ(j["itemsCached"], 2);
    EXPECT_EQ(j["bytesCached"], 3072);
    EXPECT_EQ(j["bytesServed"], 5120);
    EXPECT_EQ(j["downloading"], 1);
    EXPECT_EQ(j["bytesReceived"], 1048576);
}

TEST_F(QvcachectlTest, ItemsAsTableAndJson) {
    startDaemon();
    EXPECT_EQ(ctl({"items"}).out, "No items.\n");
    daemon_->items = sampleRows();
    CtlRun r = ctl({"items"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> table;
    for (std::string line; std::getline(lines, line);) table.push_back(line);
    // One header and three rows. In the first row the request count is looked for as " 3 " with
    // its blanks, since a bare 3 would also be found in the year 2023.
    ASSERT_EQ(table.size(), 4u) << r.out;
    EXPECT_EQ(table[0].rfind("ID", 0), 0u);
    // The served row shows its counts and time; the download shows its progress instead of
    // its status text.
    for (const char* part : {"a.pdf", "success", " 3 ", "5120", "2023-11-14T22:13:20Z"})
        EXPECT_NE(table[1].find(part), std::string::npos) << part << " in " << table[1];
    EXPECT_NE(table[3].find("25%"), std::string::npos) << table[3];
    EXPECT_EQ(table[3].find("inProgress"), std::string::npos) << table[3];

    json j = json::parse(ctl({"--json", "items"}).out);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["id"], "10");
    EXPECT_EQ(j[0]["lastServed"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(j[0]["bytesServed"], 5120);
    // The second row has never been served, so its time is null and not a date in 1970.
    EXPECT_TRUE(j[1]["lastServed"].is_null());
    EXPECT_EQ(j[2]["downloading"], true);
    EXPECT_DOUBLE_EQ(j[2]["progress"].get<double>(), 0.25);
    // A surplus argument is a usage error even though a daemon is there to answer.
    EXPECT_EQ(ctl({"items", "extra"}).status, kExitUsage);
}

// One reply line per list, however many items: far past the 64 KiB limit of a request.
TEST_F(QvcachectlTest, ItemsOfALargeCacheInOneReply) {
    startDaemon();
    // The ids run from 1000 to 3999, so the last entry, at index 2999, must carry 3999. A reply
    // cut short or put in another order would show there.
    for (int i = 0; i < 3000; ++i)
        daemon_->items.push_back(itemRow(std::to_string(1000 + i), "file-" + std::to_string(i), 3,
                                         "success", 10, 10,
                                         "/srv/cache/CacheItems/file-" + std::to_string(i)));
    CtlRun r = ctl({"--json", "items"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Proves that the list really went past the request limit, here by more than 131072 bytes.
    // Without this check a shorter item format could make the test pass without testing anything.
    ASSERT_GT(r.out.size(), 2 * qv::control::kMaxLineBytes);
    json j = json::parse(r.out);
    ASSERT_EQ(j.size(), 3000u);
    EXPECT_EQ(j[2999]["id"], "3999");
}

TEST_F(QvcachectlTest, StatusAsJsonKeepsCodeTextAndVolume) {
    startDaemon();
    daemon_->code = 7;  // a failed volume move: the window has no line for it
    daemon_->volume["usagePercent"] = std::nan("");
    CtlRun r = ctl({"--json", "status"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["status"], 7);
    // With no text for the code, the JSON says null and leaves the number to the caller, while the
    // plain output falls back to the number itself.
    EXPECT_TRUE(j["statusText"].is_null());
    EXPECT_EQ(j["volume"]["path"], "/srv/cache");
    EXPECT_TRUE(j["volume"]["usagePercent"].is_null());
    // The 25 characters are the whole first line, including its newline.
    EXPECT_EQ(ctl({"status"}).out.substr(0, 25), "Status:    status code 7\n");
}

TEST_F(QvcachectlTest, VolumeAndResync) {
    startDaemon();
    CtlRun v = ctl({"volume", "--json"});
    ASSERT_EQ(v.status, kExitOk) << v.err;
    EXPECT_EQ(json::parse(v.out)["maxSize"], 5e11);
    // The size is a double in the reply, so the output has to write out its digits instead of a
    // form like 5e+11.
    EXPECT_NE(ctl({"volume"}).out.find("Size:      500000000000 bytes\n"), std::string::npos);

    EXPECT_EQ(ctl({"resync"}).status, kExitOk);
    daemon_->resyncAnswer = false;
    CtlRun refused = ctl({"resync"});
    // A daemon that answers no is a failed command. That status differs from the one for a daemon
    // that cannot be reached, so scripts can tell the two apart.
    EXPECT_EQ(refused.status, kExitFailed);
    EXPECT_NE(refused.err.find("refused"), std::string::npos);
}

TEST_F(QvcachectlTest, ResetAsksFirstAndOnlyOkSendsIt) {
    startDaemon();
    // The empty text stands for input that ends without an answer. "y" and "okay" show that
    // neither a short yes nor a word starting like the expected one is enough to delete the cache.
    for (std::string answer : {"", "Cancel\n", "y\n", "okay\n"}) {
        CtlRun r = ctl({"reset"}, answer);
        EXPECT_EQ(r.status, kExitFailed) << answer;
        EXPECT_NE(r.out.find("Are you sure you want to delete all of the cache data?"),
                  std::string::npos);
        EXPECT_NE(r.out.find("Cancelled"), std::string::npos);
    }
    // Checked after all four refusals: cancelling must happen before the request is sent.
    EXPECT_TRUE(daemon_->calls().empty());

    CtlRun ok = ctl({"reset"}, "Ok\n");
    // The scripted reset closes the connection without replying, and the tool has to take that as
    // success.
    EXPECT_EQ(ok.status, kExitOk) << ok.err;
    EXPECT_NE(ok.out.find("The daemon is resetting"), std::string::npos);
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{"reset"});
}

TEST_F(QvcachectlTest, ResetWithYesDoesNotAsk) {
    startDaemon();
    // No input is given, so if the tool still asked, it would read the end of input and cancel,
    // and the status would not be kExitOk.
    CtlRun r = ctl({"reset", "--yes"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out.find("Are you sure"), std::string::npos);
    EXPECT_EQ(daemon_->calls(), std::vector<std::string>{"reset"});
}

TEST_F(QvcachectlTest, NothingListeningIsExit69ForEveryDaemonCommand) {
    // No daemon is started, so nothing listens below the temporary root. The reset needs --yes
    // here: without it the tool would stop at its question and never try to connect.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status"}, {"volume"}, {"resync"}, {"reset", "--yes"}}) {
        CtlRun r = ctl(args);
        EXPECT_EQ(r.status, kExitUnavailable) << args[0];
        EXPECT_NE(r.err.find("the cache daemon is not reachable"), std::string::npos) << r.err;
        // The error belongs on the error stream alone, so that a script reading the output does
        // not take it for data.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QvcachectlTest, UsageErrorsAreExit64) {
    // No server runs here either, so a usage status for "status now" shows that arguments are
    // checked before a connection is tried. The defaults cases cover a missing value, trailing
    // characters after a number, a dictionary that is not an object, a time that is no date, and
    // null, which is refused as a value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"status", "now"},
        {"--verbose", "status"},
        {"defaults"},
        {"defaults", "list"},
        {"defaults", "read", "a", "b"},
        {"defaults", "write", "port"},
        {"defaults", "write", "port", "-int", "50x"},
        {"defaults", "write", "port", "-float", "1.5"},
        {"defaults", "write", "enable", "-bool", "maybe"},
        {"defaults", "write", "time", "-dict", "[1]"},
        {"defaults", "write", "time", "-dict", R"({"weekday":{"startTime":"8 o'clock"}})"},
        {"defaults", "write", "time", "-dict", R"({"weekday":null})"},
        {"defaults", "delete"},
    };
    for (const auto& args : cases) {
        CtlRun r = ctl(args);
        // The case without arguments has no first element to show, so it needs a name of its own.
        std::string shown = args.empty() ? "(none)" : args[0] + " ...";
        EXPECT_EQ(r.status, kExitUsage) << shown;
        EXPECT_NE(r.err.find("qvcachectl: "), std::string::npos) << shown;
    }
    CtlRun help = ctl({"--help"});
    // Help that was asked for is a success and goes to the normal output, unlike the usage errors
    // above.
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("usage: qvcachectl"), std::string::npos);
}

TEST_F(QvcachectlTest, DefaultsWriteReadDelete) {
    // Sets the same root that ctl passes to the tool, so that settingsDomainFile below names the
    // file the tool has written.
    Paths::setRoot(root_);
    ASSERT_EQ(ctl({"defaults", "write", "enable", "-bool", "YES"}).status, kExitOk);
    ASSERT_EQ(ctl({"defaults", "write", "port", "-int", "8080"}).status, kExitOk);
    ASSERT_EQ(ctl({"defaults", "write", "volume", "-string", "/srv/cache"}).status, kExitOk);
    // The offset is taken into account when the date is stored: 08:30 at +01:00 is 07:30 UTC,
    // which is 1797579000 in the check below.
    ASSERT_EQ(ctl({"defaults", "write", "since", "-date", "2026-12-18T08:30:00+01:00"}).status,
              kExitOk);
    ASSERT_EQ(ctl({"defaults", "write", "time", "-dict",
                   R"({"weekday":{"allDay":false,"startTime":"2026-12-18T08:00:00Z",)"
                   R"("endTime":"2026-12-18T17:00:00Z"},"weekend":{"allDay":true}})"})
                  .status,
              kExitOk);

    // What the daemon will read: typed values, dates as dates.
    Dict domain = SettingsDomain(Paths::settingsDomainFile()).read();
    EXPECT_EQ(domain.at("enable"), Value(true));
    EXPECT_EQ(domain.at("port"), Value(8080));
    EXPECT_EQ(domain.at("volume"), Value("/srv/cache"));
    EXPECT_EQ(domain.at("since"), Value(Date{1797579000}));
    const Dict& weekday = domain.at("time").dict().at("weekday").dict();
    // The text inside the dictionary was stored as a date, not as a string. 08:00 UTC is
    // 1797580800, half an hour after the 07:30 UTC stored for "since".
    EXPECT_EQ(weekday.at("startTime"), Value(Date{1797580800}));
    EXPECT_EQ(weekday.at("allDay"), Value(false));

    CtlRun all = ctl({"defaults", "read", "--json"});
    ASSERT_EQ(all.status, kExitOk) << all.err;
    json j = json::parse(all.out);
    EXPECT_EQ(j["port"], 8080);
    // JSON has no date type, so dates come back as ISO text in UTC, the form in which they were
    // written.
    EXPECT_EQ(j["time"]["weekday"]["endTime"], "2026-12-18T17:00:00Z");

    CtlRun one = ctl({"defaults", "read", "volume"});
    EXPECT_EQ(one.out, "/srv/cache\n");
    CtlRun nested = ctl({"defaults", "read", "time"});
    // The eight blanks are two levels of indentation, one for the dictionary and one for "weekday"
    // inside it.
    EXPECT_NE(nested.out.find("        startTime = \"2026-12-18 08:00:00 +0000\";\n"),
              std::string::npos)
        << nested.out;

    EXPECT_EQ(ctl({"defaults", "delete", "port"}).status, kExitOk);
    // Deleting a key that is no longer there is reported as a failure, not passed over.
    EXPECT_EQ(ctl({"defaults", "delete", "port"}).status, kExitFailed);
    CtlRun missing = ctl({"defaults", "read", "port"});
    EXPECT_EQ(missing.status, kExitFailed);
    EXPECT_NE(missing.err.find("\"port\" does not exist"), std::string::npos);
    // Deleting one key must leave the others in the file.
    EXPECT_EQ(SettingsDomain(Paths::settingsDomainFile()).read().count("volume"), 1u);
}

TEST(IsoDate, FormsAcceptedAndRefused) {
    struct Case {
        std::string text;
        std::optional<double> seconds;
    };
    // A text without a zone is read as UTC. An offset is subtracted from the local time: 09:00 at
    // +01:00 and 03:00 at -0500 both give 08:00 UTC. A date alone means midnight, 1797552000,
    // which is 28800 seconds before 08:00. Impossible days, the hour 24 and an offset of 25 hours
    // are refused, not carried over.
    const Case cases[] = {
        {"2026-12-18T08:00:00Z", 1797580800},
        {"2026-12-18 08:00:00", 1797580800},
        {"2026-12-18T09:00:00+01:00", 1797580800},
        {"2026-12-18T03:00:00-0500", 1797580800},
        {"2026-12-18T08:00Z", 1797580800},
        {"2026-12-18T08:00:00.25Z", 1797580800.25},
        {"2026-12-18", 1797552000},
        {"2026-02-30T08:00:00Z", std::nullopt},
        {"2026-12-18T24:00:00Z", std::nullopt},
        {"18.12.2026", std::nullopt},
        {"2026-12-18T08:00:00+25:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parseIsoDate(c.text);
        // Both sides must agree on whether there is a date before the expected seconds are read
        // below.
        ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
        if (d) {
            EXPECT_DOUBLE_EQ(d->secondsSince1970, *c.seconds) << c.text;
            // Formatting must lose nothing, not even the quarter second of one case.
            EXPECT_EQ(parseIsoDate(formatIsoDate(*d)), d) << c.text;
        }
    }
}

// The completion cannot read the settings table; it must name the same keys.
TEST(SettingsKeys, TheCompletionOffersEveryKeyOfTheTable) {
    std::ifstream in(QV_SOURCE_DIR "/tools/qvcachectl/qvcachectl.bash-completion");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    // The match refers to characters of this string, so the string needs a name and must live as
    // long as the match is used.
    const std::string completion = text.str();
    ASSERT_TRUE(std::regex_search(completion, m, std::regex("local keys=\"([^\"]*)\"")));
    // Sets make the order of the keys irrelevant. Comparing them for equality finds a key missing
    // from the completion as well as one the table no longer has.
    std::set<std::string> offered;
    std::istringstream words(m[1].str());
    for (std::string w; words >> w;) offered.insert(w);
    std::set<std::string> declared;
    for (const auto& key : settings::kAll) declared.insert(std::string(key.name));
    EXPECT_EQ(offered, declared);
}

}  // namespace
}  // namespace qv::ctl
