#include "platform/SettingsDomain.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Date;
using qv::Dict;
using qv::Value;

namespace {

class SettingsDomainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_ / "Library/Preferences/domain.plist";
        token_ = qv::NotificationCenter::defaultCenter().addObserver(
            qv::kUserDefaultsDidChangeNotification, [this](const std::string&, const Value&) {
                std::lock_guard lock(mutex_);
                notifiedOn_.push_back(std::this_thread::get_id());
            });
    }
    void TearDown() override {
        qv::NotificationCenter::defaultCenter().removeObserver(token_);
        qv::setMainScheduler(nullptr);
    }

    // Another process's write: a whole new file renamed into place, without the lock.
    void replaceFromOutside(const std::string& bytes) {
        fs::create_directories(fs::path(path_).parent_path());
        std::string tmp = path_ + ".outside";
        std::ofstream(tmp, std::ios::binary) << bytes;
        fs::rename(tmp, path_);
    }
    std::string fileBytes(const std::string& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    Dict onDisk() const {
        auto v = qv::plist::readFile(path_);
        return v && v->isDict() ? v->dict() : Dict{};
    }
    // Everything in the domain's folder but the domain and its lock file.
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
            std::string name = e.path().filename().string();
            if (name != "domain.plist" && name != "domain.plist.lock") out.push_back(name);
        }
        return out;
    }
    std::size_t notifications() {
        std::lock_guard lock(mutex_);
        return notifiedOn_.size();
    }
    std::size_t linesContaining(const std::string& text) {
        std::size_t n = 0;
        for (auto& l : logs_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    qvtest::TempDir dir_;
    qvtest::LogCapture logs_;
    std::string path_;
    qv::NotificationCenter::Token token_ = 0;
    std::mutex mutex_;
    std::vector<std::thread::id> notifiedOn_;
};

TEST_F(SettingsDomainTest, MissingFileIsAnEmptyDomain) {
    qv::SettingsDomain domain(path_);
    EXPECT_TRUE(domain.read().empty());
    EXPECT_FALSE(domain.get("enable").has_value());
    EXPECT_EQ(linesContaining("Settings domain"), 0u);
}

// Values keep their types through the file, and a write keeps the keys it did not touch.
TEST_F(SettingsDomainTest, WritesKeepTypesAndOtherKeys) {
    qv::SettingsDomain domain(path_);
    Dict time{{"weekday", Value(Dict{{"allDay", Value(true)}, {"startTime", Value(Date{3600})}})}};
    ASSERT_TRUE(domain.set("enable", Value(true)));
    ASSERT_TRUE(domain.set("port", Value("5060")));
    ASSERT_TRUE(domain.set("status", Value(2)));
    ASSERT_TRUE(domain.set("time", Value(time)));
    ASSERT_TRUE(domain.remove("status"));

    qv::SettingsDomain fresh(path_);  // another reader of the same file
    Dict d = fresh.read();
    EXPECT_EQ(d, (Dict{{"enable", Value(true)}, {"port", Value("5060")}, {"time", Value(time)}}));
    auto onDisk = qv::plist::readFile(path_);
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->dict(), d);
}

// Each write posts the change notification once, on the writing thread; a failed write
// posts nothing.
TEST_F(SettingsDomainTest, SuccessfulWritesNotifyOnTheWritingThread) {
    qv::SettingsDomain domain(path_);
    std::thread writer([&] { EXPECT_TRUE(domain.set("enable", Value(true))); });
    std::thread::id writerId = writer.get_id();
    writer.join();
    ASSERT_EQ(notifications(), 1u);
    EXPECT_EQ(notifiedOn_[0], writerId);

    // A domain whose folder cannot exist: its parent is a plain file.
    std::string plain = dir_.writeFile("plainfile", "x");
    qv::SettingsDomain broken(plain + "/domain.plist");
    EXPECT_FALSE(broken.set("enable", Value(true)));
    EXPECT_EQ(notifications(), 1u);
}

// Readers see other processes' writes at once, in either encoding, with no restart.
TEST_F(SettingsDomainTest, ReadsTakeTheFileAsItIsNow) {
    qv::SettingsDomain domain(path_);
    ASSERT_TRUE(domain.set("port", Value(5050)));
    EXPECT_EQ(domain.get("port"), Value(5050));
    replaceFromOutside(qv::plist::toBinary(Value(Dict{{"port", Value(6000)}})));
    EXPECT_EQ(domain.get("port"), Value(6000));
    replaceFromOutside(qv::plist::toXml(Value(Dict{{"port", Value(7000)}})));
    EXPECT_EQ(domain.get("port"), Value(7000));
    fs::remove(path_);
    EXPECT_TRUE(domain.read().empty());
}

// With its folder in place from the start, a domain knows without a look at the path that
// nothing changed; every change from outside is still seen by the next reading, and so is the
// folder going away and coming back.
TEST_F(SettingsDomainTest, ReadsOfAWatchedFolderTakeTheFileAsItIsNow) {
    replaceFromOutside(qv::plist::toXml(Value(Dict{{"port", Value(5000)}})));
    qv::SettingsDomain domain(path_);
    const fs::path folder = fs::path(path_).parent_path();
    const struct {
        const char* what;
        std::function<void()> change;
        std::optional<Value> port;
    } cases[] = {
        {"unchanged", [] {}, Value(5000)},
        {"replaced",
         [&] {
             replaceFromOutside(qv::plist::toXml(Value(Dict{{"port", Value(6000)}})));
         },
         Value(6000)},
        {"written in place",
         [&] {
             std::ofstream(path_) << qv::plist::toXml(Value(Dict{{"port", Value(7000)}}));
         },
         Value(7000)},
        {"removed", [&] { fs::remove(path_); }, std::nullopt},
        {"created",
         [&] {
             replaceFromOutside(qv::plist::toXml(Value(Dict{{"port", Value(8000)}})));
         },
         Value(8000)},
        {"folder removed", [&] { fs::remove_all(folder); }, std::nullopt},
        {"folder back",
         [&] {
             replaceFromOutside(qv::plist::toXml(Value(Dict{{"port", Value(9000)}})));
         },
         Value(9000)},
        {"set here", [&] { ASSERT_TRUE(domain.set("port", Value(9100))); }, Value(9100)},
    };
    for (const auto& c : cases) {
        c.change();
        // Twice: the second reading is the one the probe answers.
        EXPECT_EQ(domain.get("port"), c.port) << c.what;
        EXPECT_EQ(domain.get("port"), c.port) << c.what << ", read again";
    }
}

// A domain file that is a link to a file elsewhere: a change of the file it points to is
// seen at the next reading, though it happens outside the domain's folder.
TEST_F(SettingsDomainTest, ReadsThroughALinkTakeItsTargetAsItIsNow) {
    const fs::path elsewhere = dir_.path() + "/etc/settings.plist";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << qv::plist::toXml(Value(Dict{{"port", Value(5000)}}));
    fs::create_directories(fs::path(path_).parent_path());
    fs::create_symlink(elsewhere, path_);
    qv::SettingsDomain domain(path_);
    for (int port : {5000, 6000, 7000}) {
        const fs::path next = elsewhere.string() + ".new";
        std::ofstream(next) << qv::plist::toXml(Value(Dict{{"port", Value(port)}}));
        fs::rename(next, elsewhere);
        EXPECT_EQ(domain.get("port"), Value(port));
        EXPECT_EQ(domain.get("port"), Value(port)) << "read again";
    }
}

// The administrator's settings as the daemon last read them, and what it has of its own.
const Dict kSettings{
    {"volume", Value("/Volumes/Data")}, {"token", Value("t0k3n")}, {"port", Value(5060)}};

// Whatever stands at the path that cannot be read as a domain just now, the last settings
// read stay in force (one log line however often they are read), the daemon's own keys wait
// in memory and nothing is written over, moved or set aside; once the file can be read again
// the next write merges them into it.
TEST_F(SettingsDomainTest, WhatCannotBeReadIsNeverWrittenOver) {
    struct Fault {
        const char* name;
        std::function<void()> put;    // puts the fault in place of the settings
        std::function<void()> check;  // the fault is still there, untouched
    };
    const std::string garbage = "<?xml version=\"1.0\"?><plist><dict><key>volume</key><str";
    auto bytesKept = [&](const std::string& bytes) {
        return [this, bytes] { EXPECT_EQ(fileBytes(path_), bytes); };
    };
    const Fault faults[] = {
        {"damaged", [&] { replaceFromOutside(garbage); }, bytesKept(garbage)},
        {"not a dictionary", [&] { replaceFromOutside(qv::plist::toXml(Value(qv::Array{}))); },
         bytesKept(qv::plist::toXml(Value(qv::Array{})))},
        {"empty", [&] { replaceFromOutside(""); }, bytesKept("")},
        {"folder",
         [&] {
             fs::remove(path_);
             fs::create_directories(fs::path(path_) / "inside");
         },
         [&] { EXPECT_TRUE(fs::is_directory(fs::path(path_) / "inside")); }},
        // Opening a FIFO for reading waits for a writer: it is never opened.
        {"fifo",
         [&] {
             fs::remove(path_);
             ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
         },
         [&] { EXPECT_TRUE(fs::is_fifo(path_)); }},
        {"link to /dev/null",
         [&] {
             fs::remove(path_);
             fs::create_symlink("/dev/null", path_);
         },
         [&] {
             ASSERT_TRUE(fs::is_symlink(path_));
             EXPECT_EQ(fs::read_symlink(path_), "/dev/null");
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::error_code ec;
        fs::remove_all(path_, ec);
        qv::SettingsDomain domain(path_);
        ASSERT_TRUE(domain.update([](Dict& d) { d = kSettings; }));
        ASSERT_EQ(domain.read(), kSettings);
        logs_.clear();

        fault.put();
        EXPECT_EQ(domain.read(), kSettings);
        EXPECT_EQ(domain.get("volume"), Value("/Volumes/Data"));
        EXPECT_TRUE(domain.isDamaged());
        std::size_t before = notifications();
        EXPECT_FALSE(domain.set("status", Value(2)));
        EXPECT_FALSE(domain.remove("port"));
        EXPECT_FALSE(domain.update([](Dict& d) { d["other"] = Value(1); }));
        EXPECT_EQ(notifications(), before);
        EXPECT_EQ(linesContaining("cannot be read"), 1u);
        fault.check();
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
        // The daemon goes on with its own keys as it set them.
        EXPECT_EQ(domain.get("status"), Value(2));
        EXPECT_FALSE(domain.get("port").has_value());

        fs::remove_all(path_, ec);
        replaceFromOutside(qv::plist::toXml(
            Value(Dict{{"volume", Value("/Volumes/New")}, {"port", Value(7000)}})));
        ASSERT_TRUE(domain.set("address", Value("10.0.0.7")));
        EXPECT_EQ(onDisk(), (Dict{{"volume", Value("/Volumes/New")},
                                  {"status", Value(2)},
                                  {"address", Value("10.0.0.7")}}));
        EXPECT_EQ(linesContaining("can be read again"), 1u);
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    }
}

// A writer that truncates and writes in place (an editor, `cat >`) caught half-way: nothing
// is lost, and the daemon's key goes in once the file is whole, by the retry shortly after
// or, when watching, as soon as the change is seen.
TEST_F(SettingsDomainTest, HalfWrittenInPlaceGetsTheWaitingKeysOnceWhole) {
    qv::ManualScheduler main;
    qv::setMainScheduler(&main);
    qv::SettingsDomain domain(path_);
    ASSERT_TRUE(domain.update([](Dict& d) { d = kSettings; }));

    auto writeInPlace = [&](const Dict& settings, const std::function<void()>& midway) {
        std::string whole = qv::plist::toXml(Value(settings));
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << whole.substr(0, whole.size() / 2) << std::flush;
        midway();
        out << whole.substr(whole.size() / 2);
    };
    Dict edited = kSettings;
    edited["port"] = Value(6000);
    writeInPlace(edited, [&] {
        EXPECT_FALSE(domain.set("status", Value(1)));
        EXPECT_EQ(domain.get("token"), Value("t0k3n"));
        main.advance(std::chrono::seconds(2));  // still half-written: tried again later
        EXPECT_EQ(main.timerCount(), 1u);
    });
    std::size_t before = notifications();
    main.advance(std::chrono::seconds(2));
    Dict expected = edited;
    expected["status"] = Value(1);
    EXPECT_EQ(onDisk(), expected);
    EXPECT_EQ(notifications(), before + 1);
    EXPECT_EQ(main.timerCount(), 0u);

    // The administrator's new version (without the status) is what the key goes into.
    domain.startWatching();
    writeInPlace(kSettings, [&] { EXPECT_FALSE(domain.set("address", Value("10.0.0.7"))); });
    expected = kSettings;
    expected["address"] = Value("10.0.0.7");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (onDisk() != expected && std::chrono::steady_clock::now() < deadline) {
        main.runPending();  // no time passes: only the watcher can bring it in
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(onDisk(), expected);
}

// Out of file descriptors at each step of a write: the settings stay as read, the file as
// it was, and the waiting key goes in once descriptors are free again.
TEST_F(SettingsDomainTest, RunningOutOfDescriptorsKeepsTheSettings) {
    qv::ManualScheduler main;  // made before the descriptors run out, as the daemon's is
    qv::setMainScheduler(&main);
    for (int spare : {0, 1}) {  // none for the lock; the lock but none for the reading
        SCOPED_TRACE(spare);
        qv::SettingsDomain domain(path_);
        ASSERT_TRUE(domain.update([](Dict& d) { d = kSettings; }));
        std::string bytes = fileBytes(path_);
        {
            qvtest::DescriptorsUsedUp used(spare);
            EXPECT_EQ(domain.get("volume"), Value("/Volumes/Data"));
            EXPECT_FALSE(domain.set("status", Value(spare)));
            EXPECT_EQ(domain.read().size(), kSettings.size() + 1);
        }
        EXPECT_EQ(fileBytes(path_), bytes);
        ASSERT_TRUE(domain.set("address", Value("10.0.0.7")));
        Dict expected = kSettings;
        expected["status"] = Value(spare);
        expected["address"] = Value("10.0.0.7");
        EXPECT_EQ(onDisk(), expected);
    }
}

// A file the daemon may not read (root reads any file: run as nobody).
TEST_F(SettingsDomainTest, UnreadableFileKeepsTheLastSettingsAndIsKept) {
    if (qvtest::ranAsUnprivilegedChild()) return;
    qv::SettingsDomain domain(path_);
    ASSERT_TRUE(domain.set("volume", Value("/Volumes/Data")));
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ::chmod(path_.c_str(), 0);
    EXPECT_EQ(domain.read(), (Dict{{"volume", Value("/Volumes/Data")}}));
    EXPECT_FALSE(domain.set("enable", Value(true)));
    EXPECT_EQ(domain.read().size(), 2u);
    EXPECT_EQ(linesContaining("cannot be read (Permission denied)"), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0u);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});

    ::chmod(path_.c_str(), 0600);
    ASSERT_TRUE(domain.set("status", Value(2)));
    EXPECT_EQ(
        onDisk(),
        (Dict{{"volume", Value("/Volumes/Data")}, {"enable", Value(true)}, {"status", Value(2)}}));
}

// The written file holds the token: it keeps the mode of the file it replaces, without any
// group write or world bit, whatever the umask.
TEST_F(SettingsDomainTest, WrittenFileIsNeverGroupWritableNorWorldReadable) {
    mode_t oldMask = ::umask(0);
    const std::pair<mode_t, mode_t> modes[] = {{0666, 0640}, {0644, 0640}, {0664, 0640},
                                               {0604, 0600}, {0600, 0600}, {0640, 0640},
                                               {0777, 0640}, {04755, 0640}};
    for (auto [before, after] : modes) {
        SCOPED_TRACE(before);
        replaceFromOutside(qv::plist::toXml(Value(kSettings)));
        ::chmod(path_.c_str(), before);
        ASSERT_TRUE(qv::SettingsDomain(path_).set("status", Value(2)));
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after);
    }
    fs::remove(path_);
    ASSERT_TRUE(qv::SettingsDomain(path_).set("status", Value(2)));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::umask(oldMask);
}

// Settings linked to another file are read through the link; a write replaces the link with
// a file of the daemon's own, mode 0600: the target's mode and owner (here another user's,
// when run as root) never reach the live settings, and the target is left as it was.
TEST_F(SettingsDomainTest, ALinkIsReplacedNotFollowed) {
    std::string target = dir_.writeFile("elsewhere.plist", qv::plist::toXml(Value(kSettings)));
    ::chmod(target.c_str(), 0666);
    const passwd* nobody = ::getpwnam("nobody");
    bool otherOwner = ::geteuid() == 0 && nobody;
    if (otherOwner) {
        ASSERT_EQ(::chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    fs::create_directories(fs::path(path_).parent_path());
    fs::create_symlink(target, path_);
    std::string targetBytes = fileBytes(target);

    qv::SettingsDomain domain(path_);
    EXPECT_EQ(domain.read(), kSettings);
    ASSERT_TRUE(domain.set("status", Value(2)));
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    Dict expected = kSettings;
    expected["status"] = Value(2);
    EXPECT_EQ(onDisk(), expected);

    EXPECT_EQ(fileBytes(target), targetBytes);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    if (otherOwner) {
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
    }
}

// A write cut short leaves its temporary file (with the token) beside the domain; the next
// start removes exactly those.
TEST_F(SettingsDomainTest, TemporaryFilesOfInterruptedWritesAreRemoved) {
    qv::SettingsDomain missing(dir_ / "nowhere/domain.plist");
    EXPECT_EQ(missing.removeTemporaryFiles(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

    qv::SettingsDomain domain(path_);
    ASSERT_TRUE(domain.set("token", Value("t0k3n")));
    std::string folder = fs::path(path_).parent_path().string();
    for (const char* name : {".domain.plist.a1B2c3", ".domain.plist.zZ9yY8"}) {
        qvtest::writeFile(folder + "/" + name, "<plist>token");
    }
    const char* kept[] = {".domain.plist.short", ".other.plist.a1B2c3", "domain.plist.a1B2c3",
                          ".domain.plist.toolong"};
    for (const char* name : kept) qvtest::writeFile(folder + "/" + name, "x");
    fs::create_directory(folder + "/.domain.plist.d1r2c3");

    EXPECT_EQ(domain.removeTemporaryFiles(), 2);
    std::vector<std::string> left = strayFiles();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".domain.plist.d1r2c3", ".domain.plist.short",
                                              ".domain.plist.toolong", ".other.plist.a1B2c3",
                                              "domain.plist.a1B2c3"}));
    EXPECT_EQ(domain.get("token"), Value("t0k3n"));
}

// Another writer that does not take the lock replaces the file after our read: our change
// is redone on its version, so its keys survive.
TEST_F(SettingsDomainTest, ReplacementDuringAWriteIsNotUndone) {
    qv::SettingsDomain domain(path_);
    ASSERT_TRUE(domain.set("enable", Value(true)));
    int calls = 0;
    ASSERT_TRUE(domain.update([&](Dict& d) {
        if (++calls == 1) {
            replaceFromOutside(qv::plist::toXml(Value(Dict{{"volume", Value("/Volumes/New")}})));
        }
        d["status"] = Value(2);
    }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(domain.read(), (Dict{{"volume", Value("/Volumes/New")}, {"status", Value(2)}}));
}

// Writers that take the lock never lose each other's keys: separate instances stand in for
// separate processes.
TEST_F(SettingsDomainTest, ConcurrentWritersKeepEveryKey) {
    constexpr int kWriters = 4, kKeysEach = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([this, w] {
            qv::SettingsDomain mine(path_);
            for (int k = 0; k < kKeysEach; ++k) {
                EXPECT_TRUE(mine.set("w" + std::to_string(w) + "k" + std::to_string(k), Value(k)));
            }
        });
    }
    for (auto& t : threads) t.join();
    Dict d = qv::SettingsDomain(path_).read();
    EXPECT_EQ(d.size(), static_cast<std::size_t>(kWriters * kKeysEach));
}

// The watcher reports other processes' changes on the main queue, and not our own writes.
TEST_F(SettingsDomainTest, WatcherPostsOutsideChangesOnTheMainQueue) {
    qv::ManualScheduler main;
    qv::setMainScheduler(&main);
    qv::SettingsDomain domain(path_);
    domain.startWatching();

    auto waitFor = [&](std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (notifications() < n && std::chrono::steady_clock::now() < deadline) {
            main.runPending();
            std::this_thread::sleep_for(5ms);
        }
        return notifications() >= n;
    };

    // Our own write is notified once, directly; the kernel's event for it must not add a
    // second one (no seam can tell when that event has been handled, so wait a moment).
    ASSERT_TRUE(domain.set("status", Value(1)));
    ASSERT_EQ(notifications(), 1u);
    EXPECT_FALSE(waitFor(2, 300ms)) << "our own write was reported again";
    replaceFromOutside(qv::plist::toXml(Value(Dict{{"port", Value(6000)}})));
    ASSERT_TRUE(waitFor(2)) << "no notification for a replacement by rename";
    EXPECT_EQ(notifiedOn_[1], std::this_thread::get_id());  // delivered by the main queue

    fs::remove(path_);
    ASSERT_TRUE(waitFor(3)) << "no notification for a deletion";

    {
        std::ofstream inPlace(path_);
        inPlace << qv::plist::toXml(Value(Dict{{"port", Value(7000)}}));
    }
    ASSERT_TRUE(waitFor(4)) << "no notification for a write in place";
    EXPECT_EQ(domain.get("port"), Value(7000));
}

}  // namespace
