#include "platform/SettingsDomain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Date;
using qv::Dict;
using qv::Value;

namespace {

class SettingsDomainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "Library" / "Preferences" / "domain.plist").string();
        token_ = qv::NotificationCenter::defaultCenter().addObserver(
            qv::kUserDefaultsDidChangeNotification, [this](const std::string&, const Value&) {
                std::lock_guard lock(mutex_);
                notifiedOn_.push_back(std::this_thread::get_id());
            });
        qv::Log::setCaptureSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            logLines_.push_back(line);
        });
    }
    void TearDown() override {
        qv::Log::setCaptureSink(nullptr);
        qv::NotificationCenter::defaultCenter().removeObserver(token_);
        qv::setMainScheduler(nullptr);
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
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
    std::vector<std::string> damagedCopies() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
            if (e.path().filename().string().rfind("domain.plist.damaged-", 0) == 0) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }
    std::size_t notifications() {
        std::lock_guard lock(mutex_);
        return notifiedOn_.size();
    }
    std::size_t linesContaining(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& l : logLines_) n += l.find(text) != std::string::npos;
        return n;
    }

    fs::path dir_;
    std::string path_;
    qv::NotificationCenter::Token token_ = 0;
    std::mutex mutex_;
    std::vector<std::thread::id> notifiedOn_;
    std::vector<std::string> logLines_;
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
    std::ofstream(dir_ / "plainfile") << "x";
    qv::SettingsDomain broken((dir_ / "plainfile" / "domain.plist").string());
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

// A damaged file reads as empty with one log line however often it is read, and the next
// write keeps it beside the new file instead of losing it.
TEST_F(SettingsDomainTest, DamagedFileReadsEmptyAndIsKeptBeforeReplacement) {
    const std::string garbage = "<?xml version=\"1.0\"?><plist><dict><key>volume</key><str";
    replaceFromOutside(garbage);
    qv::SettingsDomain domain(path_);
    EXPECT_TRUE(domain.read().empty());
    EXPECT_FALSE(domain.get("volume").has_value());
    EXPECT_TRUE(domain.read().empty());
    EXPECT_EQ(linesContaining("cannot be read"), 1u);
    EXPECT_TRUE(damagedCopies().empty()) << "reading alone must not move the file";

    ASSERT_TRUE(domain.set("enable", Value(true)));
    auto copies = damagedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fileBytes(copies[0]), garbage);
    EXPECT_EQ(domain.read(), (Dict{{"enable", Value(true)}}));

    // A root that is not a dictionary is damaged as well, and a second copy does not
    // overwrite the first.
    replaceFromOutside(qv::plist::toXml(Value(qv::Array{Value(1)})));
    EXPECT_TRUE(domain.read().empty());
    ASSERT_TRUE(domain.set("enable", Value(false)));
    EXPECT_EQ(damagedCopies().size(), 2u);
}

// Something that cannot be read at the domain's path (here a folder) is treated like a
// damaged file: empty settings, and moved aside by the next write.
TEST_F(SettingsDomainTest, FolderInPlaceOfTheFileIsMovedAside) {
    fs::create_directories(path_);
    std::ofstream(fs::path(path_) / "inside") << "x";
    qv::SettingsDomain domain(path_);
    EXPECT_TRUE(domain.read().empty());
    EXPECT_EQ(linesContaining("cannot be read"), 1u);
    ASSERT_TRUE(domain.set("enable", Value(true)));
    auto copies = damagedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(copies[0]) / "inside"));
    EXPECT_EQ(domain.read(), (Dict{{"enable", Value(true)}}));
}

TEST_F(SettingsDomainTest, UnreadableFileReadsEmptyAndIsKept) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    qv::SettingsDomain domain(path_);
    ASSERT_TRUE(domain.set("volume", Value("/Volumes/Data")));
    ::chmod(path_.c_str(), 0);
    EXPECT_TRUE(domain.read().empty());
    EXPECT_EQ(linesContaining("cannot be read"), 1u);
    ASSERT_TRUE(domain.set("enable", Value(true)));
    auto copies = damagedCopies();
    ASSERT_EQ(copies.size(), 1u);
    ::chmod(copies[0].c_str(), 0600);
    EXPECT_EQ(qv::plist::readFile(copies[0])->dict(), (Dict{{"volume", Value("/Volumes/Data")}}));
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
