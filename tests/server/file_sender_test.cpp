/*
 * Checks how QVFileSender turns a path and an optional byte range into an answer, using real files
 * in temporary directories. The path helpers are tested on plain strings, while prepare is run
 * against files, a FIFO, a folder, a symlink and files without read permission. A success must
 * carry an open descriptor with matching offset and length; a failure must clear isFile, set a
 * status and log a specific line.
 */
#include "daemon/server/QVFileSender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/server/Patterned.h"
#include "tests/support/Unprivileged.h"

namespace qv {
namespace {

TEST(FileSender, StandardizePath) {
    // None of these paths is created first, so the result rests on the text alone. A ".." above
    // the root is dropped, but in a relative path it must survive: in "a/../../b" the first ".."
    // cancels "a" and the second stays, giving "../b". Names that merely start with dots are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c.pkg", "/a/b/c.pkg"},
        {"/a//b///c.pkg", "/a/b/c.pkg"},
        {"/a/./b/c.pkg", "/a/b/c.pkg"},
        {"/a/x/../b/c.pkg", "/a/b/c.pkg"},
        {"/../a", "/a"},
        {"/a/b/", "/a/b"},
        {"a/../../b", "../b"},
        {"/", "/"},
        {"", "."},
        {"//a", "/a"},
        {"a/b", "a/b"},
        {"/a/.hidden/..b", "/a/.hidden/..b"},
        {"/a/b/.", "/a/b"},
        {"/a/b/..", "/a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QVFileSender::standardizePath(in), out) << in;
}

TEST(FileSender, LastPathComponentOfThePathGiven) {
    EXPECT_EQ(QVFileSender::lastPathComponent("/a/b/c.pkg"), "c.pkg");
    EXPECT_EQ(QVFileSender::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(QVFileSender::lastPathComponent("c.pkg"), "c.pkg");
}

// Every answer keeps its file open for sendfile, whatever its size, and describes the part
// to send; the size comes from the open file.
TEST(FileSender, OpensTheFileAndDescribesThePartToSend) {
    TempDir dir;
    // Sizes 524288 and 524289 sit on either side of the limit at which the expected log line
    // changes in UnreadableFileGets500. Range ends are inclusive: "bytes=-100" of 1000 bytes
    // starts at 1000 - 100 = 900 and ends at 999.
    struct Case {
        std::uint64_t size;
        std::optional<std::string_view> range;
        unsigned status;
        std::uint64_t offset, length;
        const char* contentRange;
    } cases[] = {
        {0, std::nullopt, 200, 0, 0, ""},
        {524288, std::nullopt, 200, 0, 524288, ""},
        {524289, std::nullopt, 200, 0, 524289, ""},
        {1000, std::string_view("bytes=-100"), 206, 900, 100, "bytes 900-999/1000"},
        {1000, std::string_view("bytes=10-19"), 206, 10, 10, "bytes 10-19/1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir.writeFile("f" + std::to_string(c.size) + ".bin", patterned(c.size));
        auto a = QVFileSender::prepare(path, c.range);
        ASSERT_TRUE(a.isFile);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.offset, c.offset);
        EXPECT_EQ(a.length, c.length);
        EXPECT_EQ(a.contentRange, c.contentRange);
        ASSERT_TRUE(a.fd.valid());
        // The descriptor reads the file itself, from the offset given.
        std::string got(c.length, '\0');
        // pread takes its own offset, so the check does not depend on where the descriptor is
        // positioned.
        ASSERT_EQ(::pread(a.fd.get(), got.data(), got.size(), static_cast<off_t>(c.offset)),
                  static_cast<ssize_t>(c.length));
        EXPECT_TRUE(got == patterned(c.size).substr(c.offset, c.length));
    }
}

// A FIFO in the item's place is refused without blocking on the open.
TEST(FileSender, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    std::string path = dir.path() + "/fifo.bin";
    // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    LogCapture logs;
    auto a = QVFileSender::prepare(path, std::nullopt);
    EXPECT_FALSE(a.isFile);
    EXPECT_EQ(a.status, 404u);
    EXPECT_FALSE(a.fd.valid());
    EXPECT_TRUE(logs.contains("QV Error: Could not access file. " + path));
}

TEST(FileSender, FailuresGetAnAnswerAndALogLine) {
    TempDir dir;
    std::string file = dir.writeFile("f.bin", patterned(1000));
    std::filesystem::create_directory(dir.path() + "/folder");
    std::filesystem::create_symlink(file, dir.path() + "/link.bin");

    // The link's target is readable, so its 404 comes from being a link. Its doubled slash shows
    // that the log holds the standardized path. The range "1000-" starts just past the last byte,
    // 999.
    struct Case {
        std::string path;
        std::optional<std::string_view> range;
        unsigned status;
        std::string line;
    } cases[] = {
        {dir.path() + "/missing.bin", std::nullopt, 404,
         "QV Error: The filetype of the file missing.bin could not be read."},
        {dir.path() + "/folder", std::nullopt, 404,
         "QV Error: The requested path points to a directory, not to a file. " + dir.path() +
             "/folder"},
        {dir.path() + "//link.bin", std::nullopt, 404,
         "QV Error: Could not access file. " + dir.path() + "/link.bin"},
        {file, std::string_view("bytes=1000-"), 416,
         "QV Error: The requested byte-range 1000- / 1000 could not be satisfied. " + file},
        {file, std::string_view("bytes=0-1,4-5"), 416,
         "QV Error: Multiple range (multipart/byte-range) responses are not implemented. " + file},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps an earlier case's line from satisfying this check.
        LogCapture logs;
        auto a = QVFileSender::prepare(c.path, c.range);
        EXPECT_FALSE(a.isFile) << c.path;
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        if (c.status == 416) {
            EXPECT_EQ(a.contentRange, "bytes */1000");
        }
    }
}

// Root reads any file: the case runs as nobody.
TEST(FileSender, UnreadableFileGets500) {
    if (qvtest::ranAsUnprivilegedChild()) return;
    TempDir dir;
    // The two sizes fall on either side of 524288, and each expects its own log line.
    for (std::uint64_t size : {std::uint64_t{10}, std::uint64_t{600000}}) {
        // The content is written before the mode is cleared, because writing needs the permission.
        std::string path = dir.writeFile("locked" + std::to_string(size), patterned(size));
        ::chmod(path.c_str(), 0);
        LogCapture logs;
        auto a = QVFileSender::prepare(path, std::nullopt);
        EXPECT_FALSE(a.isFile);
        EXPECT_EQ(a.status, 500u);
        EXPECT_TRUE(logs.contains(
            size > 524288 ? "QV Error: There was an error releasing the file read channel. 01"
                          : "QV Error: fileReadError Permission denied"));
    }
}

}  // namespace
}  // namespace qv
