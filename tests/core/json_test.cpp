#include "core/json.h"

#include <gtest/gtest.h>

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

TEST(Json, StrictAndLenientReaders)
{
    const Json j = *parseJsonObject(std::string_view(
        R"({"i":7,"f":7.9,"s":" 42 ","b":true,"t":"true","n":null,"big":18446744073709551615,"list":["a",1,"b"]})"));
    struct Case {
        const char* key;
        std::optional<int64_t> strict;
        int64_t lenient;
    };
    const std::vector<Case> ints = {
        {"i", 7, 7},
        {"f", std::nullopt, 7},
        {"s", std::nullopt, 42},
        {"b", std::nullopt, -1},
        {"n", std::nullopt, -1},
        {"missing", std::nullopt, -1},
        {"big", std::nullopt, -1},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(json::strictInt(j, c.key), c.strict) << c.key;
        EXPECT_EQ(json::lenientInt(j, c.key, -1), c.lenient) << c.key;
    }
    EXPECT_EQ(json::strictBool(j, "b"), true);
    EXPECT_FALSE(json::strictBool(j, "t"));
    EXPECT_TRUE(json::lenientBool(j, "t", false));
    EXPECT_EQ(json::strictString(j, "s"), std::string(" 42 "));
    EXPECT_FALSE(json::strictString(j, "i"));
    EXPECT_EQ(json::lenientString(j, "i"), "7");
    EXPECT_EQ(json::lenientStringList(j, "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json::lenientInt(Json::array(), "i", 3), 3);
}
