/*
 * Exercises the file helpers on real descriptors and files: an owner that closes its descriptor
 * once, reads and writes that run to the end or answer an errno, uniquely named temporary files,
 * and replacement of a file by rename. The replacement tests share a fixture that names one path
 * in a temporary folder. They judge a result by the contents, the mode and the folder's listing,
 * where a leftover temporary file would show.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order. Sorting makes the listings comparable, and the hook
    // test counts on the temporary name coming first.
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UniqueFdTest, ClosesItsDescriptorOnceWhereverItWasMoved) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        qv::UniqueFd owner;
        {
            qv::UniqueFd first(raw);
            owner = std::move(first);
        }
        // The inner owner has been destroyed by now. Had the move left the number in it, its
        // destructor would have closed raw.
        EXPECT_TRUE(isOpen(raw)) << "the moved-from owner closed it";
        qv::UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_EQ(moved.close(), 0);
        EXPECT_FALSE(isOpen(raw));
        // The number is free again and likely reused: the closed owner must not touch it.
        int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reused, 0);
        // A second close must answer 0 and touch nothing. open hands out the lowest free number,
        // so reused is normally equal to raw and a stray close would hit it.
        EXPECT_EQ(moved.close(), 0);
        moved.reset();
        EXPECT_TRUE(isOpen(reused));
        qv::UniqueFd second(reused);
        // The right-hand side is opened while reused is still open, so it gets another number, and
        // the check below passes only if the assignment closed reused.
        second = qv::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        EXPECT_FALSE(isOpen(reused)) << "assigning over an owner closes what it held";
    }
}

TEST(ReadWholeTest, ReadsToTheEndWithinTheCap) {
    qvtest::TempDir dir;
    const std::string bytes(200000, 'q');  // several reads' worth
    const std::string path = dir.writeFile("data", bytes);
    struct Case {
        std::size_t cap;
        int error;
    };
    // The cap counts only the bytes read, not what the string already held: 200000 bytes pass a
    // cap of 200000 although the result is 200005 long, while a cap of 199999 gives EFBIG.
    for (const Case& c : {Case{bytes.size(), 0}, Case{bytes.size() - 1, EFBIG}, Case{10, EFBIG}}) {
        qv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string out = "kept:";
        EXPECT_EQ(qv::readWhole(fd.get(), out, c.cap), c.error) << "cap " << c.cap;
        EXPECT_EQ(out.rfind("kept:", 0), 0u) << "what the string held is kept";
        if (c.error == 0) {
            EXPECT_EQ(out, "kept:" + bytes);
        }
    }
    qv::UniqueFd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    std::string out;
    EXPECT_EQ(qv::readWhole(writeOnly.get(), out), EBADF);
}

TEST(WriteWholeTest, WritesEverythingThroughAPipeAndAnswersTheErrno) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    qv::UniqueFd readEnd(fds[0]);
    qv::UniqueFd writeEnd(fds[1]);
    // More than a pipe holds: the writes come back short while the reader catches up.
    std::string bytes(1 << 20, '\0');
    // Seven is odd, so the pattern runs through 256 different bytes before it repeats, and lost or
    // swapped pieces are likely to show in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::string received;
    // Reading must go on in another thread: with nobody emptying the pipe, writeWhole would block
    // once it was full.
    std::thread reader([&] { qv::readWhole(readEnd.get(), received); });
    EXPECT_EQ(qv::writeWhole(writeEnd.get(), bytes), 0);
    // Closing the write end gives the reader its end of file; without it the join would wait
    // forever. Only after the join may received be read here.
    writeEnd.reset();
    reader.join();
    EXPECT_EQ(received, bytes);

    qv::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(qv::writeWhole(readOnly.get(), "x"), EBADF);
}

TEST(TemporaryFileTest, EachIsNewPrivateAndCarriesItsPrefix) {
    qvtest::TempDir dir;
    int error = -1;
    auto a = qv::createTemporaryFile(dir / "part-", error);
    ASSERT_TRUE(a);
    EXPECT_EQ(error, 0);
    auto b = qv::createTemporaryFile(dir / "part-", error);
    ASSERT_TRUE(b);
    EXPECT_NE(a->path, b->path);
    EXPECT_EQ(a->path.rfind(dir / "part-", 0), 0u);
    EXPECT_EQ(a->path.size(), (dir / "part-").size() + qv::kTemporaryNameRandomLength);
    EXPECT_EQ(modeOf(a->path), 0600u);

    EXPECT_FALSE(qv::createTemporaryFile(dir / "missing/part-", error));
    EXPECT_EQ(error, ENOENT);
}

class ReplaceFileTest : public ::testing::Test {
  protected:
    // Declared before path_, which is built from it: members are initialised in this order.
    qvtest::TempDir dir_;
    std::string path_ = dir_ / "settings.plist";
};

TEST_F(ReplaceFileTest, ReplacesWholeWithTheModeAsked) {
    dir_.writeFile("settings.plist", "old");
    qv::ReplaceOptions options;
    options.mode = 0640;
    auto result = qv::replaceFileAtomically(path_, "new bytes", options);
    ASSERT_TRUE(result);
    EXPECT_EQ(contents(path_), "new bytes");
    EXPECT_EQ(modeOf(path_), 0640u);
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"settings.plist"});
}

TEST_F(ReplaceFileTest, KeepsTheModeOfTheRegularFileInPlaceWithinTheMask) {
    dir_.writeFile("settings.plist", "old");
    ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
    qv::ReplaceOptions options;
    options.mode = 0600;
    // 0664 in place masked with 0640 leaves 0640: group write and world read go. The 0600 in mode
    // counts when no regular file is in place, as with the link below.
    options.keepFromRegularFile = 0640;
    ASSERT_TRUE(qv::replaceFileAtomically(path_, "new", options));
    EXPECT_EQ(modeOf(path_), 0640u);

    // A link in place is replaced as it is; what it points to stays as it was.
    const std::string target = dir_.writeFile("elsewhere", "theirs");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::remove(path_);
    fs::create_symlink(target, path_);
    ASSERT_TRUE(qv::replaceFileAtomically(path_, "ours", options));
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(modeOf(path_), 0600u);
    EXPECT_EQ(contents(target), "theirs");
}

TEST_F(ReplaceFileTest, TheHookSeesTheWrittenFileAndCanKeepTheOldOne) {
    dir_.writeFile("settings.plist", "old");
    std::vector<std::string> namesDuringHook;
    struct stat written {};
    qv::ReplaceOptions options;
    options.beforeRename = [&](const struct stat& st) {
        written = st;
        namesDuringHook = namesIn(dir_.path());
        return false;
    };
    auto result = qv::replaceFileAtomically(path_, "four", options);
    EXPECT_EQ(result.step, qv::ReplaceResult::Step::Abandoned);
    EXPECT_EQ(contents(path_), "old");
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"settings.plist"});
    // The four bytes of the new text: the hook runs after the data is written, while the old file
    // still stands under its name.
    EXPECT_EQ(written.st_size, 4);
    ASSERT_EQ(namesDuringHook.size(), 2u);
    const std::string prefix = qv::temporaryNamePrefix(path_);
    EXPECT_EQ(namesDuringHook[0].rfind(prefix, 0), 0u) << namesDuringHook[0];
    EXPECT_EQ(namesDuringHook[0].size(), prefix.size() + qv::kTemporaryNameRandomLength);

    // Let through, the file in place is the one the hook was shown.
    options.beforeRename = [&](const struct stat& st) {
        written = st;
        return true;
    };
    ASSERT_TRUE(qv::replaceFileAtomically(path_, "five!", options));
    struct stat now {};
    ASSERT_EQ(::stat(path_.c_str(), &now), 0);
    // A rename keeps the inode and the modification time, so the stat given to the hook still
    // identifies the file once it is in place.
    EXPECT_EQ(now.st_ino, written.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
}

TEST_F(ReplaceFileTest, AFailureLeavesWhatIsInPlaceAndNoTemporaryFile) {
    // A folder in place cannot be replaced by a file.
    fs::create_directories(dir_ / "settings.plist/inside");
    auto result = qv::replaceFileAtomically(path_, "bytes");
    EXPECT_EQ(result.step, qv::ReplaceResult::Step::Rename);
    EXPECT_NE(result.error, 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "settings.plist/inside"));
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"settings.plist"});

    result = qv::replaceFileAtomically(dir_ / "missing/settings.plist", "bytes");
    EXPECT_EQ(result.step, qv::ReplaceResult::Step::Create);
    EXPECT_EQ(result.error, ENOENT);
}

}  // namespace
