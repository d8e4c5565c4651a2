#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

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
