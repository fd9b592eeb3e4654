/*
 * Checks how a Range header and a file size resolve to a kind, a start and a length, without any
 * server. A table of cases runs through one parameterised test, and a separate test covers the
 * positions kept as text. The table fixes which headers count as a range at all, which select
 * nothing, and which ask for more than one range.
 */
#include "daemon/server/QVByteRange.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace qv {
namespace {

using Kind = QVByteRange::Kind;

// One table row: the two inputs, then the expected result. start and length are compared only for
// Whole and Partial; in the other rows their zeros are fillers.
struct RangeCase {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t start;
    std::uint64_t length;
    const char* contentRange;  // nullptr when the answer carries none
};

// Shown for a failing case (and in the test list) instead of the struct's bytes.
void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << '"' << c.header << "\" of " << c.size << " bytes";
}

class ByteRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ByteRangeTest, Resolves) {
    const auto& c = GetParam();
    QVByteRange r = QVByteRange::resolve(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == Kind::Whole || c.kind == Kind::Partial) {
        EXPECT_EQ(r.start, c.start) << c.header;
        EXPECT_EQ(r.length, c.length) << c.header;
    }
    if (c.contentRange) {
        EXPECT_EQ(r.contentRange(), c.contentRange) << c.header;
    }
}

// The kind follows from the bytes selected, not from how the header is written: "bytes=0-999" of
// 1000 bytes is Whole, and so is "bytes=-5000", whose suffix is cut to the file. "bytes=-100"
// starts at 1000 - 100 = 900, and "bytes=900-5000" ends at 999, so both select the same 100 bytes.
// Numbers too long for 64 bits must not wrap: as an end one is cut to the file, as a start it lies
// beyond it. An empty file has no byte to select, so even "bytes=0-" is Unsatisfiable.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteRangeTest,
    ::testing::Values(
        RangeCase{"bytes=0-99", 1000, Kind::Partial, 0, 100, "bytes 0-99/1000"},
        RangeCase{"bytes=0-", 1000, Kind::Whole, 0, 1000, "bytes 0-999/1000"},
        RangeCase{"bytes=0-999", 1000, Kind::Whole, 0, 1000, "bytes 0-999/1000"},
        RangeCase{"bytes=-100", 1000, Kind::Partial, 900, 100, "bytes 900-999/1000"},
        RangeCase{"bytes=900-5000", 1000, Kind::Partial, 900, 100, "bytes 900-999/1000"},
        RangeCase{"bytes=999-999", 1000, Kind::Partial, 999, 1, "bytes 999-999/1000"},
        RangeCase{"bytes=500-", 1000, Kind::Partial, 500, 500, "bytes 500-999/1000"},
        RangeCase{"bytes=-5000", 1000, Kind::Whole, 0, 1000, "bytes 0-999/1000"},
        RangeCase{"bytes=-1000", 1000, Kind::Whole, 0, 1000, "bytes 0-999/1000"},
        RangeCase{"bytes=0-99999999999999999999999", 1000, Kind::Whole, 0, 1000,
                  "bytes 0-999/1000"},
        RangeCase{" bytes = 10 - 19 ", 1000, Kind::Partial, 10, 10, "bytes 10-19/1000"},
        RangeCase{"bytes=0-9;ext", 1000, Kind::Partial, 0, 10, "bytes 0-9/1000"},
        RangeCase{"bytes=0-9,", 1000, Kind::Partial, 0, 10, "bytes 0-9/1000"},
        // Nothing to select
        RangeCase{"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=1000-2000", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=99999999999999999999999-", 1000, Kind::Unsatisfiable, 0, 0,
                  "bytes */1000"},
        RangeCase{"bytes=5-4", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=-", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=abc", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=1x-5", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=+1-5", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        RangeCase{"bytes=0-", 0, Kind::Unsatisfiable, 0, 0, "bytes */0"},
        RangeCase{"bytes=-5", 0, Kind::Unsatisfiable, 0, 0, "bytes */0"},
        // Several ranges are not served
        RangeCase{"bytes=0-1,5-6", 1000, Kind::Multiple, 0, 0, "bytes */1000"},
        RangeCase{"bytes=0-1, -5", 1000, Kind::Multiple, 0, 0, "bytes */1000"},
        // The unit is compared without regard to case; other units are ignored
        RangeCase{"Bytes=0-1", 1000, Kind::Partial, 0, 2, "bytes 0-1/1000"},
        RangeCase{"BYTES=-1", 1000, Kind::Partial, 999, 1, "bytes 999-999/1000"},
        RangeCase{"items=0-1", 1000, Kind::None, 0, 0, nullptr},
        RangeCase{"bytesx=0-1", 1000, Kind::None, 0, 0, nullptr},
        RangeCase{"0-99", 1000, Kind::None, 0, 0, nullptr},
        RangeCase{"", 1000, Kind::None, 0, 0, nullptr}),
    // "bytes=0-99" of 1000 bytes: bytes_0_to_99_of_1000.
    [](const ::testing::TestParamInfo<RangeCase>& info) {
        // GoogleTest wants unique names made of letters, digits and underscores, so the
        // punctuation is spelled out. The size is part of the name because "bytes=0-" occurs with
        // 1000 and with 0 bytes.
        return qvtest::caseName(info.param.header, {{'=', ""},
                                                    {'-', "to"},
                                                    {' ', "sp"},
                                                    {',', "comma"},
                                                    {';', "semicolon"},
                                                    {'+', "plus"}}) +
               "_of_" + std::to_string(info.param.size);
    });

TEST(ByteRange, KeepsPositionsAsWrittenForTheLog) {
    // Both positions lie beyond the 1000 bytes, so the range selects nothing, yet the text stays
    // as the device sent it.
    QVByteRange r = QVByteRange::resolve("bytes=2000-3000", 1000);
    EXPECT_EQ(r.first, "2000");
    EXPECT_EQ(r.last, "3000");
    r = QVByteRange::resolve("bytes=-", 1000);
    EXPECT_EQ(r.first, "");
    EXPECT_EQ(r.last, "");
}

}  // namespace
}  // namespace qv
