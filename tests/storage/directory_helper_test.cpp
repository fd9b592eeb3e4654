/*
 * Runs the directory helper against a real file system. Each test starts with a fresh temporary
 * folder holding one plain file, and the outcome is mostly checked independently, through stat,
 * statvfs or std::filesystem. Log lines are captured for the whole test, so a step that logs has
 * to be checked and its line cleared before the next step counts lines.
 */
#include "daemon/storage/QVDirectoryHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using qv::Dict;
using qv::QVDirectoryHelper;
using qv::Value;

namespace {

// The mask drops the file type bits, so a folder with mode 0700 compares equal to 0700 alone. If
// stat fails, the test is marked failed but goes on, and the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class DirectoryHelperTest : public ::testing::Test {
  protected:
    // The stream is a temporary, closed at the end of the statement, so the content is on file
    // before the test body runs.
    void SetUp() override { std::ofstream(dir_ / "file") << "content"; }
    std::vector<std::string> lines() { return log_.lines(); }
    // The one line logged so far, which must begin with `prefix`.
    void expectOneLineStartingWith(const std::string& prefix) {
        // ASSERT_EQ leaves only this function, not the calling test. The log is then not cleared,
        // and later line counts in that test fail as well.
        auto l = log_.lines();
        ASSERT_EQ(l.size(), 1u) << (l.empty() ? "" : l[0]);
        // A search limited to position 0 is a prefix test. The rest of the line is the system's
        // own error text, which is left open.
        EXPECT_EQ(l[0].rfind(prefix, 0), 0u) << l[0];
        log_.clear();
    }

    QVDirectoryHelper helper;
    qvtest::TempDir tmp_;
    // Built from tmp_, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path dir_{tmp_.path()};
    qvtest::LogCapture log_;
};

TEST_F(DirectoryHelperTest, CreateDirectoryMakesParentsAndAcceptsAnExistingFolder) {
    fs::path nested = dir_ / "a" / "b" / "c";
    EXPECT_TRUE(helper.createDirectory(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    // A second call on the same path must succeed too, so callers need not check for the folder
    // first.
    EXPECT_TRUE(helper.createDirectory(nested));
    EXPECT_TRUE(lines().empty());

    // A file in the way is a failure, with the exact line.
    std::string blocked = (dir_ / "file").string();
    EXPECT_FALSE(helper.createDirectory(blocked));
    expectOneLineStartingWith("🚨 Error:Failed to create directory \"" + blocked + "\". Error: ");
    // Here a parent is the plain file, so the failure comes from the path above, not from the last
    // name.
    EXPECT_FALSE(helper.createDirectory(blocked + "/below"));
    expectOneLineStartingWith("🚨 Error:Failed to create directory \"" + blocked +
                              "/below\". Error: ");
}

// Writing into a missing folder creates it, writes the XML property list and makes the
// folder private; the file's own mode is left alone.
TEST_F(DirectoryHelperTest, WriteToFileCreatesTheFolderAndRestrictsIt) {
    fs::path folder = dir_ / "Support" / "Inner";
    fs::path file = folder / "snapshot.plist";
    Dict data{{"enable", Value(true)}, {"port", Value("5060")}};
    ASSERT_TRUE(helper.writeToFile(folder.string(), file.string(), Value(data)));
    EXPECT_EQ(modeOf(folder), 0700u);
    // The folder's mode must not be applied to the file as well.
    EXPECT_NE(modeOf(file), 0700u);
    auto back = qv::plist::readFile(file.string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->dict(), data);
    EXPECT_TRUE(lines().empty());

    // Replaced whole, with no temporary file left behind.
    ASSERT_TRUE(helper.writeToFile(folder.string(), file.string(), Value(Dict{{"a", Value(1)}})));
    EXPECT_EQ(qv::plist::readFile(file.string())->dict(), (Dict{{"a", Value(1)}}));
    // The distance to the end iterator counts the folder's entries: 1 means snapshot.plist alone,
    // so a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(DirectoryHelperTest, WriteToFileFailureLogsTheFolderThenTheFile) {
    fs::path folder = dir_ / "file" / "sub";  // below a plain file: cannot exist
    fs::path file = folder / "x.plist";
    EXPECT_FALSE(helper.writeToFile(folder.string(), file.string(), Value(Dict{})));
    // One failed call leaves two lines, in this order, so callers see both the cause and the file
    // that was not written.
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "🚨 Error: Failed to create folder at " + folder.string());
    EXPECT_EQ(l[1], "🚨 Error: Failed to write to " + file.string());
}

TEST_F(DirectoryHelperTest, ExistenceAndDeletability) {
    // The link's target does not exist. The existence check follows the link and says no, while
    // deletability is about the link's own entry and says yes.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    struct Case {
        fs::path path;
        bool exists;
        bool deletable;
    };
    const Case cases[] = {
        {dir_ / "file", true, true},
        {dir_, true, true},
        {dir_ / "missing", false, false},
        {dir_ / "dangling", false, true},  // the link itself can go
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper.fileDoesExist(c.path.string()), c.exists) << c.path;
        EXPECT_EQ(helper.canDeleteFile(c.path.string()), c.deletable) << c.path;
    }
}

// Both sizes describe the file system that holds the path; free space is what an ordinary
// user may still write.
TEST_F(DirectoryHelperTest, SizesAreThoseOfTheFileSystem) {
    // Free space can change while the test runs, so it is sampled before and after the helper's
    // calls.
    std::string path = (dir_ / "file").string();
    struct statvfs before {};
    ASSERT_EQ(::statvfs(path.c_str(), &before), 0);
    double available = helper.getAvailableSpace(path);
    double total = helper.getMaxSize(path);
    struct statvfs after {};
    ASSERT_EQ(::statvfs(path.c_str(), &after), 0);

    EXPECT_EQ(total, double(before.f_blocks) * double(before.f_frsize));
    // The samples may come in either order of size. With 1000 and 990 free blocks of 4096 bytes,
    // the range is 4055040 to 4096000 bytes before the slack.
    double lo = double(std::min(before.f_bavail, after.f_bavail)) * double(before.f_frsize);
    double hi = double(std::max(before.f_bavail, after.f_bavail)) * double(before.f_frsize);
    // Other processes write meanwhile; the slack is far below the blocks reserved for root.
    constexpr double slack = 64.0 * 1024 * 1024;
    EXPECT_GE(available, lo - slack);
    EXPECT_LE(available, hi + slack);
    EXPECT_GT(total, 0);
    EXPECT_TRUE(lines().empty());
}

// A 0 from getAvailableSpace alone therefore does not tell a missing path from a full file system,
// and the log gives no hint.
TEST_F(DirectoryHelperTest, SizesOfAMissingPathAreZeroAndSilent) {
    EXPECT_EQ(helper.getAvailableSpace((dir_ / "missing").string()), 0);
    EXPECT_EQ(helper.getMaxSize((dir_ / "missing").string()), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(DirectoryHelperTest, RemoveItemTakesFoldersWithTheirContents) {
    fs::create_directories(dir_ / "tree" / "deep");
    std::ofstream(dir_ / "tree" / "deep" / "f") << "x";
    EXPECT_TRUE(helper.removeItem((dir_ / "tree").string()));
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    EXPECT_TRUE(helper.removeItem((dir_ / "file").string()));
    EXPECT_FALSE(fs::exists(dir_ / "file"));
    EXPECT_TRUE(lines().empty());

    std::string missing = (dir_ / "missing").string();
    EXPECT_FALSE(helper.removeItem(missing));
    expectOneLineStartingWith("🚨 QV Error: Deleting file at " + missing +
                              " resulted in the following error ");
}

TEST_F(DirectoryHelperTest, SetPermissionsChangesTheModeOrLogs) {
    // 448 is 0700 written in decimal: 7 * 64. The mode is passed as a plain number, so both
    // notations work.
    EXPECT_TRUE(helper.setPermissionsAttribute(dir_.string(), 448));
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_TRUE(helper.setPermissionsAttribute((dir_ / "file").string(), 0640));
    EXPECT_EQ(modeOf(dir_ / "file"), 0640u);

    std::string missing = (dir_ / "missing").string();
    EXPECT_FALSE(helper.setPermissionsAttribute(missing, 448));
    expectOneLineStartingWith("🚨 QV Error: Changing permissions at " + missing +
                              " resulted in the following error ");
}

}  // namespace
