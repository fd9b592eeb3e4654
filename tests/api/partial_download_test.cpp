// The resume decision and the names of partial downloads.
#include <gtest/gtest.h>

#include "daemon/api/PartialDownload.h"

namespace qv::api {
namespace {

// The offset is the count of bytes already held. With 1000 held, positions 0 to 999 are on disk,
// so a range starting at 1000 continues them, while one starting at 999 would repeat a byte. The
// total after the slash may be unknown.
TEST(ResumeDecision, OnlyARangeThatBeginsAtThePartialsEndIsAppended) {
    struct Case {
        std::int64_t offset;
        long status;
        std::string contentRange;
        ResumeDecision expected;
    };
    const Case cases[] = {
        {1000, 206, "bytes 1000-4999/5000", ResumeDecision::Append},
        {1000, 206, "bytes 1000-1999/*", ResumeDecision::Append},
        // The store sent the whole file: its version changed, or it ignores ranges.
        {1000, 200, "", ResumeDecision::StartOver},
        {0, 200, "", ResumeDecision::StartOver},
        // Another part than the one asked for cannot follow the bytes held.
        {1000, 206, "bytes 0-4999/5000", ResumeDecision::Refuse},
        {1000, 206, "bytes 999-4999/5000", ResumeDecision::Refuse},
        {1000, 206, "", ResumeDecision::Refuse},
        {1000, 206, "bytes */5000", ResumeDecision::Refuse},
        {1000, 206, "items 1000-4999/5000", ResumeDecision::Refuse},
        {1000, 206, "bytes 1000", ResumeDecision::Refuse},
        // Nothing was asked for.
        {0, 206, "bytes 0-4999/5000", ResumeDecision::Refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideResume(c.offset, c.status, c.contentRange), c.expected)
            << c.offset << " " << c.status << " " << c.contentRange;
    }
}

TEST(ResumeDecision, IfRangeCarriesAStrongETagElseLastModified) {
    TransferResult head;
    head.lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
    EXPECT_EQ(validatorOf(head), head.lastModified);
    // If-Range needs a strong validator, so a weak tag is passed over for the date even though an
    // ETag is present.
    head.etag = "W/\"weak\"";
    EXPECT_EQ(validatorOf(head), head.lastModified);
    head.etag = "\"strong\"";
    EXPECT_EQ(validatorOf(head), "\"strong\"");
    EXPECT_EQ(validatorOf(TransferResult{}), "");
}

TEST(PartialDownloadName, IsMadeFromTheIdentifierAndReadBack) {
    // The third identifier contains a zero byte, so its length is given explicitly; without it the
    // string would end after the x.
    const std::vector<std::string> ids = {"31", "a/../b", std::string("x\0y", 3), "Ünïcode"};
    for (const auto& id : ids) {
        const std::string name = partialDownloadName(id);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(itemIdOfPartialName(name), id) << name;
        EXPECT_EQ(itemIdOfPartialName(name + kPartialSidecarSuffix), id) << name;
    }
    // The name holds the identifier's bytes in hexadecimal: the characters 3 and 1 are 0x33 and
    // 0x31, hence 3331. That keeps slashes and zero bytes out of the file name and lets the exact
    // identifier be recovered.
    EXPECT_EQ(partialDownloadName("31"), ".qvpartial-3331");
    // No digits, an odd number of digits, a digit that is not hexadecimal, a foreign prefix and an
    // unknown suffix are each turned down.
    for (const char* other : {".qvpartial-", ".qvpartial-333", ".qvpartial-zz", "item.bin",
                              ".qvdownload-AbC123", ".qvpartial-3331.other"}) {
        EXPECT_FALSE(itemIdOfPartialName(other)) << other;
    }
}

}  // namespace
}  // namespace qv::api
