#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace quorvell;

TEST(Json, KeepsInsertionOrderAndIntegerKinds)
{
    Json j;
    j["z"] = 1;
    j["a"] = 1.5;
    j["m"] = "x";
    EXPECT_EQ(dumpJson(j), R"({"z":1,"a":1.5,"m":"x"})");
    auto back = parseJsonObject(std::string_view(R"({"b":2,"a":2.0})"));
    ASSERT_TRUE(back);
    EXPECT_EQ(dumpJson(*back), R"({"b":2,"a":2.0})");
    EXPECT_TRUE((*back)["b"].is_number_integer());
    EXPECT_TRUE((*back)["a"].is_number_float());
}

TEST(Json, ParseFailuresAreNotExceptions)
{
    EXPECT_FALSE(parseJson(std::string_view("{")));
    EXPECT_FALSE(parseJsonObject(std::string_view("[1]")));
    EXPECT_FALSE(parseJsonObject(std::string_view("")));
}

namespace {

std::string nestedArrays(int depth, const std::string& inner = {})
{
    return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

} // namespace

// The depth limit counts nested arrays and objects only; brackets inside
// strings, after escaped quotes too, are text. Both entry points agree: the
// optional one refuses, the throwing one throws the parser's own error type.
TEST(Json, NestingLimitTable)
{
    static_assert(kMaxJsonDepth == 64);
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::string deepObjects = [] {
        std::string t;
        for (int i = 0; i < 65; ++i) {
            t += R"({"k":)";
        }
        t += "1";
        t += std::string(65, '}');
        return t;
    }();
    const std::vector<Case> cases = {
        {"63 arrays", nestedArrays(63), true},
        {"64 arrays", nestedArrays(64), true},
        {"65 arrays", nestedArrays(65), false},
        {"65 objects", deepObjects, false},
        {"mixed: 64 levels inside an object", R"({"a":)" + nestedArrays(63) + "}", true},
        {"mixed: 65 levels inside an object", R"({"a":)" + nestedArrays(64) + "}", false},
        {"brackets inside a string", "[\"" + std::string(200, '[') + std::string(200, '{') + "\"]", true},
        {"escaped quote does not end the string", R"(["\")" + std::string(100, '[') + R"("])", true},
        {"escaped backslash ends before the quote", R"(["\\",)" + nestedArrays(63) + "]", true},
        {"escaped backslash, then too deep", R"(["\\",)" + nestedArrays(64) + "]", false},
        {"siblings do not add up", "[" + nestedArrays(63) + "," + nestedArrays(63) + "]", true},
        {"closers inside a string do not lower the count",
            R"([")" + std::string(10, ']') + R"(",)" + nestedArrays(64) + "]", false},
        {"6 KB issue frame", R"({"z":)" + nestedArrays(3000) + R"(,"type":"pong"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonNestingWithin(c.text), c.accepted);
        EXPECT_EQ(parseJson(std::string_view(c.text)).has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_NO_THROW(parseJsonOrThrow(std::string_view(c.text)));
        } else {
            EXPECT_THROW(parseJsonOrThrow(std::string_view(c.text)), Json::parse_error);
        }
    }
    // A syntax error in the throwing form is still the parser's own error.
    EXPECT_THROW(parseJsonOrThrow(std::string_view("{")), Json::parse_error);
    // Far past the limit: refused without building anything (no stack spent).
    EXPECT_FALSE(parseJson(std::string_view(nestedArrays(200'000))));
}

// Every reader over one table of values: each row is the value under "v"
// (none: the key is absent) and what each reader makes of it. std::nullopt in
// a lenient column means "the fallback".
TEST(Json, ReadersTable)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    using OI = std::optional<int64_t>;
    using OB = std::optional<bool>;
    using OS = std::optional<std::string>;
    using OD = std::optional<double>;
    struct Row {
        const char* value; // JSON text, nullptr: absent
        OI strictInt;
        OI lenientInt;
        OI truncated;
        OB strictBool;
        OB lenientBool;
        OS strictString;
        OS lenientString;
        OD lenientNumber;
    };
    const Row rows[] = {
        {"7", 7, 7, 7, {}, true, {}, "7", 7.0},
        {"0", 0, 0, 0, {}, false, {}, "0", 0.0},
        {"-3", -3, -3, -3, {}, true, {}, "-3", -3.0},
        {"7.9", {}, 7, 7, {}, true, {}, "7.9", 7.9},
        {"-7.9", {}, -7, -7, {}, true, {}, "-7.9", -7.9},
        {"18446744073709551615", {}, {}, kMax, {}, true, {}, "18446744073709551615", 18446744073709551615.0},
        {"9223372036854775807", kMax, kMax, kMax, {}, true, {}, "9223372036854775807", 9223372036854775807.0},
        {"1e300", {}, {}, kMax, {}, true, {}, "1e+300", 1e300},
        {"-1e300", {}, {}, kMin, {}, true, {}, "-1e+300", -1e300},
        {"\" 42 \"", {}, 42, {}, {}, {}, " 42 ", " 42 ", {}},
        {"\"2.5\"", {}, {}, {}, {}, {}, "2.5", "2.5", 2.5},
        {"\"x1\"", {}, {}, {}, {}, {}, "x1", "x1", {}},
        {"\"true\"", {}, {}, {}, {}, true, "true", "true", {}},
        {"\"0\"", {}, 0, {}, {}, false, "0", "0", 0.0},
        {"\"\"", {}, {}, {}, {}, {}, "", "", {}},
        {"true", {}, {}, {}, true, true, {}, "true", {}},
        {"false", {}, {}, {}, false, false, {}, "false", {}},
        {"null", {}, {}, {}, {}, {}, {}, {}, {}},
        {"[1]", {}, {}, {}, {}, {}, {}, {}, {}},
        {"{}", {}, {}, {}, {}, {}, {}, {}, {}},
        {nullptr, {}, {}, {}, {}, {}, {}, {}, {}},
    };
    for (const Row& r : rows) {
        const std::string text = r.value ? std::string(R"({"v":)") + r.value + "}" : std::string("{}");
        SCOPED_TRACE(text);
        const Json obj = *parseJsonObject(std::string_view(text));
        EXPECT_EQ(json::strictInt(obj, "v"), r.strictInt);
        EXPECT_EQ(json::lenientInt(obj, "v", -99), r.lenientInt.value_or(-99));
        EXPECT_EQ(r.value ? json::truncatedInt(obj["v"]) : std::nullopt, r.truncated);
        EXPECT_EQ(json::strictBool(obj, "v"), r.strictBool);
        EXPECT_EQ(json::lenientBool(obj, "v", false), r.lenientBool.value_or(false));
        EXPECT_EQ(json::lenientBool(obj, "v", true), r.lenientBool.value_or(true));
        EXPECT_EQ(json::strictString(obj, "v"), r.strictString);
        EXPECT_EQ(json::lenientString(obj, "v", "fb"), r.lenientString.value_or("fb"));
        EXPECT_EQ(json::lenientNumber(obj, "v", -0.5), r.lenientNumber.value_or(-0.5));
        EXPECT_EQ(json::member(obj, "v") != nullptr, r.value != nullptr);
    }
}

TEST(Json, ContainersAndNonObjects)
{
    const Json j = *parseJsonObject(std::string_view(R"({"list":["a",1,"b",null],"o":{"k":1},"n":2})"));
    EXPECT_EQ(json::lenientStringList(j, "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json::lenientStringList(j, "o").empty());
    EXPECT_EQ(json::strictObject(j, "o"), json::member(j, "o"));
    EXPECT_EQ(json::strictObject(j, "list"), nullptr);
    EXPECT_EQ(json::strictArray(j, "list"), json::member(j, "list"));
    EXPECT_EQ(json::strictArray(j, "n"), nullptr);
    EXPECT_EQ(json::strictNumber(j, "n"), 2.0);
    // Readers on something that is not an object never throw.
    for (const Json& notObject : {Json::array({1}), Json("v"), Json(nullptr), Json(3)}) {
        EXPECT_EQ(json::member(notObject, "v"), nullptr);
        EXPECT_EQ(json::lenientInt(notObject, "v", 3), 3);
        EXPECT_FALSE(json::strictString(notObject, "v"));
    }
}

TEST(Text, Utf8Conversions)
{
    const std::string utf8 = "Zo\xc3\xab \xe2\x9c\x93";
    EXPECT_EQ(toQString(utf8), QStringLiteral("Zoë ✓"));
    EXPECT_EQ(toStd(QStringLiteral("Zoë ✓")), utf8);
    EXPECT_EQ(toStd(toQString(std::string_view("a\0b", 3))).size(), 3u);
}
