/*
 * Pins how a Value converts to an integer, a bool and text, with tables whose failing row is
 * identified by its description.
 */
#include "platform/Value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Text with no leading digits and an empty Value both give 0, so a result of 0 doesn't prove a
// number was there; 12.9 drops its fraction rather than rounding.
TEST(Value, IntegerReadingTakesLeadingDigitsOfText) {
    struct Case {
        qv::Value v;
        std::int64_t expected;
    } cases[] = {
        {qv::Value("5060"), 5060}, {qv::Value(5060), 5060}, {qv::Value("80abc"), 80},
        {qv::Value("abc"), 0},     {qv::Value(" 42"), 42},  {qv::Value(12.9), 12},
        {qv::Value(true), 1},      {qv::Value(), 0},        {qv::Value("-7"), -7},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.integerValue(), c.expected) << c.v.description();
}

// Empty text and an empty Value both count as false.
TEST(Value, BoolReading) {
    struct Case {
        qv::Value v;
        bool expected;
    } cases[] = {
        {qv::Value(true), true},   {qv::Value(false), false}, {qv::Value(1), true},
        {qv::Value(0), false},     {qv::Value("YES"), true},  {qv::Value("no"), false},
        {qv::Value("true"), true}, {qv::Value(""), false},    {qv::Value(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.boolValue(), c.expected) << c.v.description();
}

TEST(Value, DescriptionOfMissingAndNumbers) {
    // An empty optional holds no Value to call description() on, hence the free function.
    EXPECT_EQ(qv::describe(std::optional<qv::Value>()), "(null)");
    EXPECT_EQ(qv::Value(42).description(), "42");
    EXPECT_EQ(qv::Value(std::nan("")).description(), "nan");
    EXPECT_EQ(qv::Value(qv::Date{0}).description(), "1970-01-01 00:00:00 +0000");
}

}  // namespace
