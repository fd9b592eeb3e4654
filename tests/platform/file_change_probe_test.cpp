/*
 * Checks a file-change probe against real files in a temporary folder. One test takes a single
 * probe through successive edits of its file, asking twice after each to see that a change is told
 * and then used up. The other takes the folder away, after which the probe must call itself broken
 * and go on answering that the file changed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/FileWatcher.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// probe is asked.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Each change of the file, however it is made, is told by the next call and only once; a
// neighbour's changes are not the file's.
TEST(FileChangeProbe, TellsEachChangeOfTheFileOnce) {
    qvtest::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "prefs";
    fs::create_directories(folder);
    const fs::path file = folder / "domain.plist";
    write(file, "one");
    auto probe = qv::FileChangeProbe::open(file.string());
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->changed());

    // The cases share one file and their order matters: the rename can replace the file just made
    // read-only, as it needs write access to the folder only, and "created" needs the removal
    // before it.
    const struct {
        const char* what;
        std::function<void()> change;
        bool tells;
    } cases[] = {
        {"written in place", [&] { write(file, "two"); }, true},
        {"mode changed", [&] { fs::permissions(file, fs::perms::owner_read); }, true},
        {"replaced by rename",
         [&] {
             write(folder / "domain.plist.tmp", "three");
             fs::rename(folder / "domain.plist.tmp", file);
         },
         true},
        {"removed", [&] { fs::remove(file); }, true},
        {"created", [&] { write(file, "four"); }, true},
        {"a neighbour written", [&] { write(folder / "other.plist", "x"); }, false},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(probe->changed(), c.tells) << c.what;
        EXPECT_FALSE(probe->changed()) << c.what << ", asked again";
        EXPECT_FALSE(probe->broken()) << c.what;
    }
}

// A probe whose folder went away cannot tell any more: it says so, and that the file changed.
TEST(FileChangeProbe, AFolderThatGoesAwayBreaksIt) {
    qvtest::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "prefs";
    EXPECT_FALSE(qv::FileChangeProbe::open((folder / "domain.plist").string()));

    for (bool moved : {false, true}) {
        fs::create_directories(folder);
        // The file itself is never created here: opening needs only its folder.
        auto probe = qv::FileChangeProbe::open((folder / "domain.plist").string());
        ASSERT_TRUE(probe);
        // A moved folder still exists under another name, so losing the path alone must break the
        // probe.
        if (moved) {
            fs::rename(folder, fs::path(dir.path()) / "elsewhere");
        } else {
            fs::remove_all(folder);
        }
        EXPECT_TRUE(probe->changed()) << moved;
        EXPECT_TRUE(probe->broken()) << moved;
        EXPECT_TRUE(probe->changed()) << moved;
        fs::remove_all(fs::path(dir.path()) / "elsewhere");
    }
}

}  // namespace
