#include "platform/Plist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace {

using qv::Array;
using qv::Data;
using qv::Date;
using qv::Dict;
using qv::Value;

struct RoundTripCase {
    const char* name;
    Value value;
};

// Every value type survives both encodings, including the ones libplist stores oddly:
// negative integers (kept as unsigned bit patterns) and dates (counted from 2001, in
// seconds and microseconds).
TEST(Plist, EveryTypeSurvivesXmlAndBinary) {
    const RoundTripCase cases[] = {
        {"bool", Value(true)},
        {"false", Value(false)},
        {"integer", Value(5060)},
        {"negative integer", Value(-42)},
        {"large integer", Value(static_cast<long long>(INT64_MAX))},
        {"real", Value(2.5)},
        {"text with markup and non-ascii", Value("a<b>&\"c\" — é ✓")},
        {"empty text", Value("")},
        {"date", Value(Date{1700000000})},
        {"date before 2001", Value(Date{946684800.0})},
        {"data", Value(Data{0, 1, 2, 255})},
        {"array", Value(Array{Value(1), Value("two"), Value(Array{})})},
        {"nested dict",
         Value(
             Dict{{"time", Value(Dict{{"weekday", Value(Dict{{"allDay", Value(false)},
                                                             {"startTime", Value(Date{3600})}})}})},
                  {"port", Value("5060")}})},
    };
    for (const auto& c : cases) {
        Dict root{{"k", c.value}};
        for (bool binary : {false, true}) {
            std::string bytes =
                binary ? qv::plist::toBinary(Value(root)) : qv::plist::toXml(Value(root));
            auto back = qv::plist::parse(bytes);
            ASSERT_TRUE(back.has_value()) << c.name << (binary ? " (binary)" : " (xml)");
            EXPECT_EQ(*back, Value(root))
                << c.name << (binary ? " (binary)" : " (xml)") << ": " << back->description();
        }
    }
}

// XML dates carry whole seconds only; the binary form keeps the fraction.
TEST(Plist, BinaryDatesKeepFractionsOfASecond) {
    // Before 2001 (978307200) the seconds since 2001 are negative; libplist hands their
    // fraction back without its sign, which once moved such dates on every rewrite.
    for (double when : {1700000000.25, 978307200.0 - 10000.25, 978307200.0 - 86400.75}) {
        Value root(Dict{{"d", Value(Date{when})}});
        auto back = qv::plist::parse(qv::plist::toBinary(root));
        ASSERT_TRUE(back.has_value());
        EXPECT_DOUBLE_EQ(back->find("d")->date().secondsSince1970, when);
    }
}

// Dates written by other tools are UTC; the reading must not depend on the local time zone.
TEST(Plist, XmlDateIsReadAsUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>startTime</key><date>2021-07-04T08:30:00Z</date></dict></plist>";
    auto v = qv::plist::parse(xml);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(v.has_value());
    const Value* d = v->find("startTime");
    ASSERT_TRUE(d && d->isDate());
    EXPECT_DOUBLE_EQ(d->date().secondsSince1970, 1625387400.0);
}

TEST(Plist, XmlOutputIsAnXmlPropertyList) {
    std::string xml = qv::plist::toXml(Value(Dict{{"enable", Value(true)}}));
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    EXPECT_NE(xml.find("<key>enable</key>"), std::string::npos);
    EXPECT_NE(xml.find("<true/>"), std::string::npos);
    EXPECT_EQ(qv::plist::toBinary(Value(Dict{})).rfind("bplist00", 0), 0u);
}

// A keyed archive's object references are UIDs in binary form; they read as {"CF$UID": n}
// and write back as UIDs.
TEST(Plist, UidsTravelAsCfUidDictionaries) {
    Value root(Dict{{"$top", Value(Dict{{"root", Value(Dict{{"CF$UID", Value(1)}})}})}});
    auto back = qv::plist::parse(qv::plist::toBinary(root));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, root);
}

TEST(Plist, DamagedInputIsRefused) {
    std::string goodBinary = qv::plist::toBinary(Value(Dict{{"a", Value("b")}}));
    // A key that holds U+0000: non-ASCII keys are UTF-16 in binary form ("é" is 00 E9).
    std::string nulKey = qv::plist::toBinary(Value(Dict{{"\xc3\xa9", Value("v")}}));
    auto at = nulKey.find(std::string("\x61\x00\xe9", 3));
    ASSERT_NE(at, std::string::npos);
    nulKey[at + 2] = '\0';
    const std::string xmlNulKey("<plist><dict><key>a\0b</key><string>v</string></dict></plist>",
                                60);
    const std::string inputs[] = {
        "",
        "not a plist at all",
        "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
        goodBinary.substr(0, goodBinary.size() / 2),
        std::string("bplist00") + std::string(40, '\xff'),
        nulKey,     // libplist would abort on such a key
        xmlNulKey,  // likewise; XML cannot hold NUL at all
    };
    for (const auto& in : inputs) {
        EXPECT_FALSE(qv::plist::parse(in).has_value()) << "input of " << in.size() << " bytes";
    }
}

}  // namespace
