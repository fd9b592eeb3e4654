#include "daemon/startup/QVConfigurationChangeHelper.h"
#include "daemon/startup/QVUserDefaultsHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/status/QVGlobalStatus.h"
#include "daemon/storage/QVVolume.h"
#include "daemon/sync/QVLocalItemManager.h"
#include "daemon/sync/QVOperationQueues.h"
#include "platform/ManualScheduler.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SettingsDomain.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Unprivileged.h"

namespace fs = std::filesystem;
using qv::Value;

namespace {

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under a folder, relative to it, with its content.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            files[fs::relative(it->path(), folder).string()] = readFile(it->path());
    return files;
}

class ChangeHandlingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::testRoot();
        qv::setMainScheduler(&scheduler);
        qv::QVUserDefaultsHelper::sharedHelper();
        qv::QVConfigurationChangeHelper::setRebuildServerHandler([this] { ++rebuilds; });
        // Start from a first start: no snapshot, no settings, no records, no status.
        fs::remove(qv::Paths::snapshotFile());
        domain().update([](qv::Dict& d) { d.clear(); });
        fs::remove(qv::Paths::snapshotFile());
        qv::QVLocalItemManager::sharedManager().removeAllItemsWithCallback(nullptr);
        status().setStatus(0);
        rebuilds = 0;
    }
    void TearDown() override {
        qv::QVConfigurationChangeHelper::setRebuildServerHandler(nullptr);
        qv::setMainScheduler(nullptr);
    }

    static qv::SettingsDomain& domain() { return qv::SettingsDomain::standard(); }
    static qv::QVGlobalStatus& status() { return qv::QVGlobalStatus::sharedManager(); }
    static qv::QVLocalItemManager& items() { return qv::QVLocalItemManager::sharedManager(); }

    // A write of the daemon's own (the status entry) that changes none of the watched settings.
    static void notifyWithoutChange() { domain().set("status", Value(2)); }

    // Settings as a running daemon has them: written, handled and in the snapshot; the
    // bookkeeping of that first handling is then forgotten.
    void settle(const qv::Dict& settings) {
        domain().update([&](qv::Dict& d) {
            for (const auto& [k, v] : settings) d[k] = v;
        });
        ASSERT_TRUE(fs::exists(qv::Paths::snapshotFile()));
        status().setStatus(0);
        rebuilds = 0;
    }

    // A cached item: its file and its row, as a finished download leaves them.
    void addCached(const fs::path& cache, const std::string& name, const std::string& content) {
        writeFile(cache / name, content);
        qv::QVCacheItem item;
        item.setItemId("id-" + name);
        item.setFileName(name);
        item.setFilePath((cache / name).string());
        item.URL = "https://content.example/" + name;
        item.status = qv::kQVCacheItemSuccess;
        items().addItem(item);
        items().updateItemStatus(item);  // the row gets its path and status as a download would
    }

    // A cache folder with two cached files and their rows.
    void fillCache(const fs::path& volume) {
        const fs::path cache = volume / "CacheItems";
        addCached(cache, "one.bin", "first file");
        addCached(cache, "two.bin", "second file");
        ASSERT_EQ(rowPaths(), (std::set<std::string>{(cache / "one.bin").string(),
                                                     (cache / "two.bin").string()}));
    }

    std::set<std::string> rowPaths() {
        std::set<std::string> paths;
        for (const auto& item : items().fetchLocalCacheList())
            paths.insert(item->filePath().value_or("(none)"));
        return paths;
    }

    static std::optional<qv::Value> snapshotEntry(const std::string& key) {
        auto snapshot = qv::plist::readFile(qv::Paths::snapshotFile());
        if (!snapshot || !snapshot->isDict()) return std::nullopt;
        auto it = snapshot->dict().find(key);
        if (it == snapshot->dict().end()) return std::nullopt;
        return it->second;
    }

    qv::ManualScheduler scheduler;
    int rebuilds = 0;
    qvtest::TempDir oldVolume{"qv-old-volume-"};
    qvtest::TempDir newVolume{"qv-new-volume-"};
};

TEST_F(ChangeHandlingTest, ChangesAreTheKeysThatDifferFromTheSnapshot) {
    EXPECT_FALSE(qv::QVUserDefaultsHelper::sharedHelper().getPreviousDefaultValuesAsDict());
    settle({{"volume", Value(oldVolume.path())}, {"port", Value(5050)}, {"enable", Value(true)}});
    auto& helper = qv::QVUserDefaultsHelper::sharedHelper();
    EXPECT_TRUE(helper.returnChanges().empty());
    EXPECT_EQ(helper.returnPreviousConfigSettingItem("port"), Value(5050));
    EXPECT_FALSE(helper.returnPreviousConfigSettingItem("nonexistent"));

    // Changed settings are written straight into the file, as from outside, so that no
    // notification handles them before the comparison is read.
    auto domainFile = qv::plist::readFile(domain().path());
    ASSERT_TRUE(domainFile && domainFile->isDict());
    qv::Dict d = domainFile->dict();
    d["port"] = Value("5050");  // the same number as text is a different value
    d["enable"] = Value(false);
    d["token"] = Value("secret");
    ASSERT_TRUE(qv::plist::writeXmlFileAtomically(domain().path(), Value(d)));
    auto changes = helper.returnChanges();
    EXPECT_THAT(changes, ::testing::UnorderedElementsAre("port", "enable", "token"));

    // An unreadable snapshot counts as no previous values: every present key has changed.
    writeFile(qv::Paths::snapshotFile(), "not a property list");
    EXPECT_FALSE(helper.getPreviousDefaultValuesAsDict());
    EXPECT_THAT(helper.returnChanges(),
                ::testing::UnorderedElementsAre("port", "enable", "token", "volume"));
}

// A notification with nothing changed only rewrites the snapshot.
TEST_F(ChangeHandlingTest, NoChangeOnlyRewritesTheSnapshot) {
    settle({{"volume", Value(oldVolume.path())}, {"port", Value(5050)}});
    fillCache(oldVolume.dir());
    // A marker the rewrite drops shows that the file was written again.
    auto snapshot = qv::plist::readFile(qv::Paths::snapshotFile());
    ASSERT_TRUE(snapshot && snapshot->isDict());
    qv::Dict marked = snapshot->dict();
    marked["marker"] = Value("left by the test");
    ASSERT_TRUE(qv::plist::writeXmlFileAtomically(qv::Paths::snapshotFile(), Value(marked)));

    notifyWithoutChange();
    EXPECT_FALSE(snapshotEntry("marker")) << "the snapshot was not rewritten";
    EXPECT_EQ(snapshotEntry("volume"), Value(oldVolume.path()));
    EXPECT_EQ(rebuilds, 0);
    EXPECT_EQ(status().status(), 0);
    EXPECT_EQ(rowPaths().size(), 2u);
}

// A new port rebuilds once; removing the port afterwards is no change and rebuilds nothing.
TEST_F(ChangeHandlingTest, PortChangeRebuildsOnceAndRemovalRebuildsNothing) {
    settle({{"volume", Value(oldVolume.path())}, {"port", Value(5050)}});
    domain().set("port", Value(6000));
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(snapshotEntry("port"), Value(6000));
    notifyWithoutChange();
    EXPECT_EQ(rebuilds, 1) << "the handled change was handled again";

    domain().remove("port");
    EXPECT_EQ(rebuilds, 1);
    EXPECT_FALSE(snapshotEntry("port"));
    notifyWithoutChange();
    EXPECT_EQ(rebuilds, 1);
}

// Settings read at each use need no work when they change.
TEST_F(ChangeHandlingTest, EnableAndTokenChangesNeitherRebuildNorMove) {
    settle({{"volume", Value(oldVolume.path())}, {"port", Value(5050)}, {"enable", Value(false)}});
    fillCache(oldVolume.dir());
    const auto before = rowPaths();
    domain().set("enable", Value(true));
    domain().set("token", Value("server-token"));
    domain().set("token", Value("another-token"));
    EXPECT_EQ(rebuilds, 0);
    EXPECT_EQ(status().status(), 0);
    EXPECT_EQ(rowPaths(), before);
    EXPECT_FALSE(fs::exists(newVolume.dir() / "CacheItems"));
    auto token = snapshotEntry("token");
    ASSERT_TRUE(token && token->isString());
    EXPECT_EQ(token->string().find("another-token"), std::string::npos)
        << "the token itself reached the file";
}

// A move to a volume with room: queued downloads cancelled, every row's file copied, every
// row re-pointed, the old folder left where it was.
TEST_F(ChangeHandlingTest, MoveToAVolumeWithRoomCopiesAndRepointsEveryRow) {
    settle({{"volume", Value(oldVolume.path())}});
    fillCache(oldVolume.dir());
    // A stale partial copy from an interrupted move must not end up in the cache.
    writeFile(newVolume.dir() / ".CacheItems.partial" / "stale.bin", "half");

    // Downloads fill the queue's slots; the last one waits behind them and must never start.
    struct Blocking : qv::Operation {
        std::atomic<bool>* release = nullptr;
        std::atomic<int>* running = nullptr;
        std::atomic<bool> started{false};
        void main() override {
            started = true;
            ++*running;
            while (!*release) std::this_thread::yield();
        }
    };
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::vector<std::shared_ptr<Blocking>> ops;
    auto& queue = qv::QVOperationQueues::sharedManager().downloadQueue();
    for (int i = 0; i < queue.maxConcurrentOperationCount() + 1; ++i) {
        auto op = std::make_shared<Blocking>();
        op->release = &release;
        op->running = &running;
        ops.push_back(op);
        queue.addOperation(op);
    }
    while (running < 1) std::this_thread::yield();

    domain().set("volume", Value(newVolume.path()));
    EXPECT_TRUE(ops.back()->isCancelled()) << "the queued download was not cancelled";
    release = true;
    while (queue.operationCount() > 0) std::this_thread::yield();
    EXPECT_FALSE(ops.back()->started) << "a download queued before the move still ran";

    EXPECT_EQ(status().status(), 0);
    const fs::path newCache = newVolume.dir() / "CacheItems";
    EXPECT_EQ(folderContents(newCache), folderContents(oldVolume.dir() / "CacheItems"));
    EXPECT_EQ(folderContents(newCache).size(), 2u);
    EXPECT_FALSE(fs::exists(newVolume.dir() / ".CacheItems.partial"));
    EXPECT_EQ((fs::status(newCache).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(rowPaths(), (std::set<std::string>{(newCache / "one.bin").string(),
                                                 (newCache / "two.bin").string()}));
    EXPECT_EQ(snapshotEntry("volume"), Value(newVolume.path()));
}

// A snapshot that is there but cannot be read just now (root reads any file: run as nobody)
// is not "no previous values": taken so, the new volume would count as a first one and the
// cache would never move. The change waits, with the snapshot, for the next notification.
// (No rows: the child may not be able to read the template database of the build.)
TEST_F(ChangeHandlingTest, UnreadableSnapshotPutsTheChangeOff) {
    if (qvtest::ranAsUnprivilegedChild()) return;
    qvtest::LogCapture logs;
    settle({{"volume", Value(oldVolume.path())}});
    const std::string snapshot = qv::Paths::snapshotFile();
    const std::string before = readFile(snapshot);
    ::chmod(snapshot.c_str(), 0);

    domain().set("volume", Value(newVolume.path()));
    notifyWithoutChange();
    EXPECT_EQ(logs.countStartingWith("🚨 Settings change put off: the snapshot"), 1);
    EXPECT_FALSE(fs::exists(newVolume.dir() / "CacheItems"));
    ::chmod(snapshot.c_str(), 0600);
    EXPECT_EQ(readFile(snapshot), before);

    notifyWithoutChange();
    EXPECT_EQ(snapshotEntry("volume"), Value(newVolume.path()));
}

// A cache folder that exists already on the new volume is kept, and gets what it lacks: a
// file of the same name and size counts as there, one of another size is replaced.
TEST_F(ChangeHandlingTest, ExistingCacheFolderOnTheNewVolumeGetsWhatItLacks) {
    settle({{"volume", Value(oldVolume.path())}});
    fillCache(oldVolume.dir());
    addCached(oldVolume.dir() / "CacheItems", "three.bin", "third file");
    const fs::path newCache = newVolume.dir() / "CacheItems";
    writeFile(newCache / "already.bin", "was here");
    writeFile(newCache / "one.bin", "FIRST FILE");  // the same size: taken as the same file
    writeFile(newCache / "three.bin", "3rd");       // a leftover of another size
    domain().set("volume", Value(newVolume.path() + "/"));
    EXPECT_EQ(status().status(), 0);
    EXPECT_EQ(folderContents(newCache),
              (std::map<std::string, std::string>{{"already.bin", "was here"},
                                                  {"one.bin", "FIRST FILE"},
                                                  {"two.bin", "second file"},
                                                  {"three.bin", "third file"}}));
    EXPECT_EQ(rowPaths(), (std::set<std::string>{(newCache / "one.bin").string(),
                                                 (newCache / "two.bin").string(),
                                                 (newCache / "three.bin").string()}));
}

// A file that cannot be put in place keeps its row where the file is, so it is still served;
// the others move, and no partial folder is left.
TEST_F(ChangeHandlingTest, FileThatCannotBeCopiedKeepsItsRow) {
    settle({{"volume", Value(oldVolume.path())}});
    fillCache(oldVolume.dir());
    const fs::path newCache = newVolume.dir() / "CacheItems";
    fs::create_directories(newCache / "two.bin" / "in-the-way");
    qvtest::LogCapture log;
    domain().set("volume", Value(newVolume.path()));
    EXPECT_EQ(rowPaths(),
              (std::set<std::string>{(newCache / "one.bin").string(),
                                     (oldVolume.dir() / "CacheItems" / "two.bin").string()}));
    EXPECT_EQ(readFile(newCache / "one.bin"), "first file");
    EXPECT_FALSE(fs::exists(newVolume.dir() / ".CacheItems.partial"));
    EXPECT_EQ(log.countStartingWith("🚨 The cached file " +
                                    (oldVolume.dir() / "CacheItems" / "two.bin").string() +
                                    " could not be copied"),
              1);
}

// A volume that cannot hold the cache sets 7 with one line and makes nothing: not under the
// working folder, not where an unmounted disk would be. The rows stay, and the change is not
// retried.
TEST_F(ChangeHandlingTest, UnusableNewVolumeSetsSevenAndCreatesNothing) {
    const std::string missing = (newVolume.dir() / "not-mounted" / "disk").string();
    std::ofstream((newVolume.dir() / "file").string()) << "x";
    const std::optional<Value> cases[] = {std::nullopt, Value(""), Value("relative/disk"),
                                          Value(missing),
                                          Value((newVolume.dir() / "file").string())};
    for (const auto& volume : cases) {
        const std::string name = volume ? volume->description() : "<removed>";
        settle({{"volume", Value(oldVolume.path())}});
        items().removeAllItemsWithCallback(nullptr);
        fillCache(oldVolume.dir());
        const auto before = rowPaths();
        qvtest::LogCapture log;
        if (volume) {
            domain().set("volume", *volume);
        } else {
            domain().remove("volume");
        }
        EXPECT_EQ(status().status(), 7) << name;
        EXPECT_EQ(log.countStartingWith("🚨 The cache volume "), 1) << name;
        EXPECT_EQ(rowPaths(), before) << name;
        EXPECT_FALSE(fs::exists(newVolume.dir() / "not-mounted")) << name;
        for (const char* made : {"(null)", "CacheItems", "relative"})
            EXPECT_FALSE(fs::exists(qvtest::testRoot().dir() / made)) << name << ": " << made;

        status().setStatus(0);
        notifyWithoutChange();
        EXPECT_EQ(status().status(), 0) << name << ": the failed move was tried again";
    }
}

// A mistyped or removed volume, then the right one again: the rows never moved, so nothing
// is copied, nothing dropped, and the files are served from where they were at once.
TEST_F(ChangeHandlingTest, CorrectedVolumeKeepsTheCache) {
    const std::optional<Value> cases[] = {Value(oldVolume.path() + "-typo"), Value(""),
                                          std::nullopt};
    for (const auto& mistyped : cases) {
        const std::string name = mistyped ? mistyped->description() : "<removed>";
        settle({{"volume", Value(oldVolume.path())}});
        items().removeAllItemsWithCallback(nullptr);
        fillCache(oldVolume.dir());
        const auto before = rowPaths();
        if (mistyped) {
            domain().set("volume", *mistyped);
        } else {
            domain().remove("volume");
        }
        EXPECT_EQ(status().status(), 7) << name;
        status().setStatus(0);
        domain().set("volume", Value(oldVolume.path()));
        EXPECT_EQ(status().status(), 0) << name;
        EXPECT_EQ(rowPaths(), before) << name;
        EXPECT_EQ(folderContents(oldVolume.dir() / "CacheItems").size(), 2u) << name;
        EXPECT_FALSE(fs::exists(oldVolume.path() + "-typo")) << name;
    }
}

// A move cut short by a kill: the settings name the new volume, the snapshot still the old
// one, a half copy lies in the partial folder, and a new item's download has made the new
// cache folder meanwhile. The move done again brings every file over and points no row at a
// file that is not there.
TEST_F(ChangeHandlingTest, InterruptedMoveIsDoneAgain) {
    settle({{"volume", Value(oldVolume.path())}});
    fillCache(oldVolume.dir());
    auto settings = qv::plist::readFile(domain().path());
    ASSERT_TRUE(settings && settings->isDict());
    qv::Dict d = settings->dict();
    d["volume"] = Value(newVolume.path());
    ASSERT_TRUE(qv::plist::writeXmlFileAtomically(domain().path(), Value(d)));
    writeFile(newVolume.dir() / ".CacheItems.partial" / "one.bin", "first");
    const fs::path newCache = newVolume.dir() / "CacheItems";
    addCached(newCache, "new.bin", "a new item");

    notifyWithoutChange();
    EXPECT_EQ(status().status(), 0);
    EXPECT_EQ(
        folderContents(newCache),
        (std::map<std::string, std::string>{
            {"one.bin", "first file"}, {"two.bin", "second file"}, {"new.bin", "a new item"}}));
    EXPECT_EQ(rowPaths(), (std::set<std::string>{(newCache / "one.bin").string(),
                                                 (newCache / "two.bin").string(),
                                                 (newCache / "new.bin").string()}));
    EXPECT_FALSE(fs::exists(newVolume.dir() / ".CacheItems.partial"));
}

// The room needed is what the move copies. A sparse file counts with its full length (the
// copy writes it whole) though it hardly adds to the disk's used space.
TEST_F(ChangeHandlingTest, TooLittleRoomSetsEight) {
    settle({{"volume", Value(oldVolume.path())}});
    fillCache(oldVolume.dir());
    const auto available = qv::QVVolume::initWithPath(newVolume.path()).availableSpace;
    ASSERT_GT(available, 0);
    const fs::path big = oldVolume.dir() / "CacheItems" / "big.bin";
    addCached(big.parent_path(), "big.bin", "");
    fs::resize_file(big, static_cast<std::uintmax_t>(available) + (64u << 20));
    const auto before = rowPaths();

    domain().set("volume", Value(newVolume.path()));
    EXPECT_EQ(status().status(), 8);
    EXPECT_FALSE(fs::exists(newVolume.dir() / "CacheItems"));
    EXPECT_EQ(rowPaths(), before);
}

// A previous volume whose cache folder has gone: the records describe nothing and are dropped.
TEST_F(ChangeHandlingTest, VanishedOldCacheFolderSetsSixAndDropsTheRows) {
    settle({{"volume", Value(oldVolume.path())}});
    fillCache(oldVolume.dir());
    fs::remove_all(oldVolume.dir() / "CacheItems");
    domain().set("volume", Value(newVolume.path()));
    EXPECT_EQ(status().status(), 6);
    EXPECT_TRUE(items().fetchLocalCacheList().empty());
}

// The first notification after a first start (no snapshot yet) has no previous volume: there
// is nothing to move, and the records the first cycle made are kept.
TEST_F(ChangeHandlingTest, FirstStartKeepsItsRows) {
    domain().update([&](qv::Dict& d) {
        d["volume"] = Value(oldVolume.path());
        d["port"] = Value(5050);
    });
    fs::remove(qv::Paths::snapshotFile());
    status().setStatus(0);
    rebuilds = 0;
    fillCache(oldVolume.dir());
    const auto before = rowPaths();

    notifyWithoutChange();
    EXPECT_EQ(status().status(), 0);
    EXPECT_EQ(rowPaths(), before);
    EXPECT_EQ(rebuilds, 1) << "a configured port rebuilds the server on the first notification";
    EXPECT_EQ(snapshotEntry("volume"), Value(oldVolume.path()));

    // A lost snapshot is the same case.
    fs::remove(qv::Paths::snapshotFile());
    notifyWithoutChange();
    EXPECT_EQ(status().status(), 0);
    EXPECT_EQ(rowPaths(), before);
}

}  // namespace
