/*
 * Checks the codec that turns control requests and replies into single lines of JSON and back, and
 * the framer that cuts a byte stream into such lines. Encoded values go through withoutNewline,
 * which strips the line end, and then into decodeRequest or decodeReply, whose result holds either
 * the decoded value or a Failure with a message. A reply carries no method name on the wire, so
 * decodeReply must be told which method it answers. The framer tests feed append and empty it with
 * drain, at sizes around the length limit.
 */
#include "shared/ControlCodec.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/control/ItemRows.h"

namespace qv::control {
namespace {

using nlohmann::json;

// Takes an encoded line by value, checks that it ends in a newline and hands back the rest, which
// is the form the decoders are given throughout these tests.
std::string withoutNewline(std::string s) {
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    s.pop_back();
    return s;
}

TEST(ControlCodec, EveryMethodRoundTripsAsOneLine) {
    for (Method m : {Method::resync, Method::reset, Method::reportStatus,
                     Method::getVolumeInformation, Method::listItems}) {
        std::string line = encodeRequest(m);
        std::string body = withoutNewline(line);
        // A newline inside the body would make LineFramer cut one request into two lines.
        EXPECT_EQ(body.find('\n'), std::string::npos);
        // nlohmann builds an object from a list of pairs that start with strings, so this compares
        // the whole body and would notice an extra member.
        EXPECT_EQ(json::parse(body), json({{"method", std::string(methodName(m))}}));
        auto decoded = decodeRequest(body);
        ASSERT_TRUE(std::holds_alternative<Method>(decoded)) << body;
        EXPECT_EQ(std::get<Method>(decoded), m);
    }
}

TEST(ControlCodec, BadRequestsNameTheirFault) {
    struct Case {
        std::string line;
        std::string message;
    };
    // The cases go from the outside in: text that does not parse, JSON that is not an object, an
    // object without a usable method, and a name that is unknown. A method of the wrong type, such
    // as 3, counts as no method at all. Repeated keys are found at depth too, as the nested "a"
    // shows.
    const Case cases[] = {
        {"", "request is malformed JSON"},
        {"{\"method\":\"resync\"", "request is malformed JSON"},
        {"[\"resync\"]", "request is not a JSON object"},
        {"\"resync\"", "request is not a JSON object"},
        {"{}", "request names no method"},
        {"{\"method\":3}", "request names no method"},
        {"{\"method\":\"listEverything\"}", "unknown method: listEverything"},
        // Names are case-sensitive, as the daemon's operations are.
        {"{\"method\":\"Resync\"}", "unknown method: Resync"},
        // The parser would keep the last of two equal keys: which one was meant is unknown.
        {R"({"method":"reportStatus","method":"reset"})",
         R"(request is ambiguous: the key "method" appears twice)"},
        {R"({"method":"reset","x":{"a":1,"a":2}})",
         R"(request is ambiguous: the key "a" appears twice)"},
    };
    for (const auto& c : cases) {
        auto decoded = decodeRequest(c.line);
        ASSERT_TRUE(std::holds_alternative<Failure>(decoded)) << c.line;
        // The message is compared in full because it is what the client gets to read as its error.
        EXPECT_EQ(std::get<Failure>(decoded).message, c.message) << c.line;
    }
}

TEST(ControlCodec, DeeplyNestedLinesAreRefusedWithoutExhaustingTheStack) {
    // Any line up to the limit may arrive from a client; nesting must not crash the daemon.
    const std::size_t depth = kMaxLineBytes / 2 - 20;
    // With a limit of 65536 bytes the depth is 32768 - 20 = 32748. The brackets then take 65496
    // bytes and inMethod 65507, so both would still pass the framer as one line and reach the
    // decoder.
    std::string arrays(depth, '[');
    arrays += std::string(depth, ']');
    std::string inMethod = "{\"method\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    for (const std::string& line : {arrays, inMethod}) {
        auto decoded = decodeRequest(line);
        ASSERT_TRUE(std::holds_alternative<Failure>(decoded));
    }
    // Replies have to survive the same nesting. The deep value belongs to a member of a kind that
    // volume information does not hold, so it is left out and the decoded map is empty.
    auto reply = decodeReply(Method::getVolumeInformation, "{\"reply\":{\"x\":" + arrays + "}}");
    ASSERT_TRUE(std::holds_alternative<Reply>(reply));
    EXPECT_TRUE(std::get<VolumeInformation>(std::get<Reply>(reply)).empty());
}

TEST(ControlCodec, ExtraMembersOfARequestAreIgnored) {
    // Equal keys in different objects are no repetition.
    auto decoded = decodeRequest(R"({"method":"reportStatus","id":7,"x":{"id":8,"y":{"id":9}}})");
    // The key "id" occurs three times here, once in each of three nested objects. A check that
    // kept one set of keys for the whole line would refuse this request.
    ASSERT_TRUE(std::holds_alternative<Method>(decoded));
    EXPECT_EQ(std::get<Method>(decoded), Method::reportStatus);
}

TEST(ControlCodec, RepliesWithARepeatedKeyAreFailures) {
    auto decoded = decodeReply(Method::reportStatus, R"({"reply":2,"reply":5})");
    ASSERT_TRUE(std::holds_alternative<Failure>(decoded));
    // The message starts with "reply" where the request decoder says "request", so a reader can
    // tell which side sent the ambiguous line.
    EXPECT_EQ(std::get<Failure>(decoded).message,
              R"(reply is ambiguous: the key "reply" appears twice)");
}

using qvtest::itemRow;

TEST(ControlCodec, RepliesRoundTripThroughTheirMethod) {
    VolumeInformation volume{{"name", std::string("Name")},
                             {"path", std::string("/Volumes/Caché")},
                             {"maxSize", 5e11},
                             {"availableSpace", 1e11},
                             {"usedSpace", std::string("400.0 GB")},
                             {"usagePercent", 80.0}};
    // A served row with a size beyond 32 bits and a row under way, never served, not listed
    // with a size.
    CachedItemRow served =
        itemRow("10", "Caché.pdf", 3, "success", 5'000'000'000, 5'000'000'000, "/v/a");
    // The byte counts lie above 4294967296, so a 32-bit step on the way would change them. The
    // fractions .5 here and 0.375 below are exact in binary, which lets the rows be compared with
    // plain equality.
    served.requests = 2;
    served.bytesServed = 10'000'000'000;
    served.lastServed = 1700000000.5;
    CachedItemRow underWay = itemRow("11", "b.ipa", 2, "inProgress", std::nullopt, 0, "/v/b");
    underWay.downloading = true;
    underWay.progress = 0.375;
    CachedItemList rows{served, underWay};
    struct Case {
        Method method;
        Reply reply;
        std::string wire;
    };
    // An empty wire text means that just the round trip is checked. The largest 64-bit integer is
    // among the cases because a double cannot hold it: a detour through floating point would turn
    // 9223372036854775807 into 9223372036854775808.
    const Case cases[] = {
        {Method::resync, Reply{true}, R"({"reply":true})"},
        {Method::reset, Reply{false}, R"({"reply":false})"},
        {Method::reportStatus, Reply{std::int64_t{2}}, R"({"reply":2})"},
        {Method::reportStatus, Reply{std::int64_t{-3}}, R"({"reply":-3})"},
        {Method::reportStatus, Reply{std::numeric_limits<std::int64_t>::max()},
         R"({"reply":9223372036854775807})"},
        {Method::getVolumeInformation, Reply{volume}, ""},
        {Method::listItems, Reply{CachedItemList{}}, R"({"reply":[]})"},
        {Method::listItems, Reply{rows}, ""},
    };
    for (const auto& c : cases) {
        std::string body = withoutNewline(encodeReply(c.reply));
        if (!c.wire.empty()) {
            EXPECT_EQ(body, c.wire);
        }
        auto decoded = decodeReply(c.method, body);
        ASSERT_TRUE(std::holds_alternative<Reply>(decoded)) << body;
        // Comparing the variants checks the kind of the reply as well as its value, so a boolean
        // read back as a number would fail.
        EXPECT_EQ(std::get<Reply>(decoded), c.reply) << body;
    }
}

TEST(ControlCodec, NumbersThatAreNotFiniteTravelAsNull) {
    // JSON has no way to write NaN or infinity. NaN is also unequal to itself, so this test looks
    // at the members one by one instead of comparing whole maps as the round trip does.
    VolumeInformation volume{{"usagePercent", std::nan("")},
                             {"maxSize", std::numeric_limits<double>::infinity()},
                             {"availableSpace", -std::numeric_limits<double>::infinity()},
                             {"readablePercent", std::string("nan%")}};
    std::string body = withoutNewline(encodeReply(Reply{volume}));
    json j = json::parse(body);
    EXPECT_TRUE(j["reply"]["usagePercent"].is_null());
    EXPECT_TRUE(j["reply"]["maxSize"].is_null());
    EXPECT_TRUE(j["reply"]["availableSpace"].is_null());
    // The text "nan%" is an ordinary string and must not be mistaken for a missing number.
    EXPECT_EQ(j["reply"]["readablePercent"], "nan%");

    auto decoded = decodeReply(Method::getVolumeInformation, body);
    ASSERT_TRUE(std::holds_alternative<Reply>(decoded));
    const auto& info = std::get<VolumeInformation>(std::get<Reply>(decoded));
    // A null keeps its key and becomes the empty alternative, so the receiver can tell a value
    // that could not be given from one that was not sent.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(info.at("usagePercent")));
}

TEST(ControlCodec, TextThatIsNotUtf8IsReplacedNotFatal) {
    // A volume path comes from the settings and may hold any bytes.
    VolumeInformation volume{{"path", std::string("/mnt/\xff\xfe"
                                                  "disk")}};
    std::string body;
    // The JSON library throws by default when it is asked to write a string that is not UTF-8, so
    // the encoder has to choose replacement explicitly.
    ASSERT_NO_THROW(body = withoutNewline(encodeReply(Reply{volume})));
    auto decoded = decodeReply(Method::getVolumeInformation, body);
    ASSERT_TRUE(std::holds_alternative<Reply>(decoded));
    // Each of the two bad bytes becomes one U+FFFD, which is EF BF BD in UTF-8. The literal is
    // split before "disk" because d is a hex digit and would be read as part of the escape.
    EXPECT_EQ(
        std::get<std::string>(std::get<VolumeInformation>(std::get<Reply>(decoded)).at("path")),
        "/mnt/\xEF\xBF\xBD\xEF\xBF\xBD"
        "disk");
    // The byte C3 opens a two-byte sequence that ends here, so a text cut off in the middle of a
    // character must pass as well.
    ASSERT_NO_THROW(encodeError("bad \xc3"));
}

TEST(ControlCodec, RepliesOfTheWrongShapeAreFailures) {
    struct Case {
        Method method;
        std::string line;
        std::string message;
    };
    // An "error" member is handed on as the message, and one that is not a string appears as its
    // JSON text, here 42. The integer 18446744073709551615 is 2^64 - 1, which does not fit a
    // signed 64-bit status and must be refused, not wrapped to -1.
    const Case cases[] = {
        {Method::resync, R"({"error":"unknown method: resync"})", "unknown method: resync"},
        {Method::reportStatus, R"({"error":42})", "42"},
        {Method::resync, R"({"reply":1})", "reply to resync is not a boolean"},
        {Method::reportStatus, R"({"reply":true})", "reply to reportStatus is not an integer"},
        {Method::reportStatus, R"({"reply":2.5})", "reply to reportStatus is not an integer"},
        {Method::reportStatus, R"({"reply":18446744073709551615})",
         "reply to reportStatus is not an integer"},
        {Method::getVolumeInformation, R"({"reply":[1,2]})",
         "reply to getVolumeInformation is not an object"},
        {Method::listItems, R"({"reply":{}})", "reply to listItems is not an array"},
        {Method::listItems, R"({"reply":[{"fileName":"a"}]})",
         "reply to listItems holds a row without an id"},
        {Method::resync, R"({})", "reply has no value"},
        {Method::resync, R"(true)", "reply is not a JSON object"},
        {Method::resync, R"({"reply":)", "reply is malformed JSON"},
    };
    for (const auto& c : cases) {
        auto decoded = decodeReply(c.method, c.line);
        ASSERT_TRUE(std::holds_alternative<Failure>(decoded)) << c.line;
        EXPECT_EQ(std::get<Failure>(decoded).message, c.message) << c.line;
    }
}

TEST(ControlCodec, VolumeNumbersWrittenAsIntegersReadAsDoubles) {
    auto decoded =
        decodeReply(Method::getVolumeInformation, R"({"reply":{"maxSize":500,"x":[1],"y":true}})");
    ASSERT_TRUE(std::holds_alternative<Reply>(decoded));
    const auto& info = std::get<VolumeInformation>(std::get<Reply>(decoded));
    // Comparing the whole map shows two things: 500 has become the double 500.0, and the array and
    // the boolean were dropped without making the reply a failure.
    EXPECT_EQ(info, (VolumeInformation{{"maxSize", 500.0}}));
}

// Takes out the complete lines the framer holds at the moment. An unfinished rest stays inside and
// can be completed by a later append.
std::vector<std::string> drain(LineFramer& f) {
    std::vector<std::string> out;
    while (auto l = f.nextLine()) out.push_back(*l);
    return out;
}

TEST(LineFramer, LinesSplitAnywhereComeOutWhole) {
    const std::string stream = "{\"method\":\"resync\"}\n\n{\"method\":\"reset\"}\npartial";
    LineFramer whole;
    whole.append(stream);
    std::vector<std::string> expected{"{\"method\":\"resync\"}", "", "{\"method\":\"reset\"}"};
    EXPECT_EQ(drain(whole), expected);
    // The 7 bytes are "partial", which has no newline yet. The empty line between the two requests
    // is a line of its own and is not skipped.
    EXPECT_EQ(whole.pendingBytes(), 7u);

    // One byte per read must give the same lines as one read of everything.
    LineFramer bytewise;
    std::vector<std::string> got;
    for (char c : stream) {
        // The view points at the loop variable, which the next turn overwrites, so the expected
        // lines come out only if append takes the byte over.
        bytewise.append(std::string_view(&c, 1));
        for (auto& l : drain(bytewise)) got.push_back(l);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(bytewise.overflowed());
}

TEST(LineFramer, ALineOfTheLimitPassesOneMoreByteOverflows) {
    LineFramer atLimit;
    // The newline does not count towards the limit: 65536 bytes and a newline pass, 65537 bytes do
    // not.
    atLimit.append(std::string(kMaxLineBytes, 'x') + "\nnext\n");
    auto lines = drain(atLimit);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), kMaxLineBytes);
    EXPECT_FALSE(atLimit.overflowed());

    LineFramer over;
    over.append(std::string(kMaxLineBytes + 1, 'x') + "\nnext\n");
    // Once a line is too long, the complete "next" behind it is withheld too.
    EXPECT_TRUE(drain(over).empty());
    EXPECT_TRUE(over.overflowed());
}

TEST(LineFramer, AFramerForRepliesTakesLongerLines) {
    LineFramer replies(kMaxReplyBytes);
    // The limit belongs to the framer object. This line of 262144 bytes would overflow one made
    // with the default.
    replies.append(std::string(4 * kMaxLineBytes, 'x') + "\n");
    auto lines = drain(replies);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 4 * kMaxLineBytes);
}

TEST(LineFramer, AnEndlessLineOverflowsBeforeItsNewline) {
    LineFramer f;
    std::string chunk(4096, 'y');
    // The loop runs 17 times, for sent from 0 to 65536 in steps of 4096, and so feeds 69632 bytes.
    // At the check in the last turn exactly 65536 bytes are waiting, which is not yet too long.
    for (std::size_t sent = 0; sent <= kMaxLineBytes; sent += chunk.size()) {
        EXPECT_FALSE(f.nextLine());
        f.append(chunk);
    }
    EXPECT_FALSE(f.nextLine());
    EXPECT_TRUE(f.overflowed());
    // Overflow is final: later lines are not trusted.
    f.append("\n{\"method\":\"reset\"}\n");
    EXPECT_FALSE(f.nextLine());
}

}  // namespace
}  // namespace qv::control
