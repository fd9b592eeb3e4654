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
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c.pkg", "/a/b/c.pkg"},
        {"/a//b///c.pkg", "/a/b/c.pkg"},
        {"/a/./b/c.pkg", "/a/b/c.pkg"},
        {"/a/x/../b/c.pkg", "/a/b/c.pkg"},
        {"/../a", "/a"},
        {"/a/b/", "/a/b"},
        {"a/../../b", "../b"},
        {"/", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QVFileSender::standardizePath(in), out) << in;
}

TEST(FileSender, LastPathComponentOfThePathGiven) {
    EXPECT_EQ(QVFileSender::lastPathComponent("/a/b/c.pkg"), "c.pkg");
    EXPECT_EQ(QVFileSender::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(QVFileSender::lastPathComponent("c.pkg"), "c.pkg");
}

// At the threshold a file is read whole; one byte more and it is streamed from the
// open file, without its bytes in memory.
TEST(FileSender, ReadsSmallFilesWholeAndStreamsLargerOnes) {
    TempDir dir;
    for (std::uint64_t size : {std::uint64_t{524288}, std::uint64_t{524289}}) {
        std::string path = dir.writeFile("f" + std::to_string(size) + ".bin", patterned(size));
        auto a = QVFileSender::prepare(path, std::nullopt);
        ASSERT_TRUE(a.isFile);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.length, size);
        bool large = size > 524288;
        EXPECT_EQ(a.streamed, large);
        EXPECT_EQ(a.fd.get() >= 0, large);
        EXPECT_EQ(a.bytes.size(), large ? 0u : size);
        if (!large) {
            EXPECT_EQ(a.bytes.view(), patterned(size));
        }
    }
}

TEST(FileSender, ReadsOnlyTheRangeOfASmallFile) {
    TempDir dir;
    std::string path = dir.writeFile("f.bin", patterned(1000));
    auto a = QVFileSender::prepare(path, std::string_view("bytes=-100"));
    ASSERT_TRUE(a.isFile);
    EXPECT_EQ(a.status, 206u);
    EXPECT_EQ(a.bytes.view(), patterned(1000).substr(900));
    EXPECT_EQ(a.contentRange, "bytes 900-999/1000");
}

TEST(FileSender, FailuresGetAnAnswerAndALogLine) {
    TempDir dir;
    std::string file = dir.writeFile("f.bin", patterned(1000));
    std::filesystem::create_directory(dir.path() + "/folder");
    std::filesystem::create_symlink(file, dir.path() + "/link.bin");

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
    for (std::uint64_t size : {std::uint64_t{10}, std::uint64_t{600000}}) {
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
