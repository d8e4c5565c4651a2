#include "proxy/policy.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

EndpointList listWith(const std::string& paths, std::int64_t issued = 1)
{
    return parseEndpointList(R"({"v":1,"issued_at_ms":)" + std::to_string(issued)
        + R"(,"expires_at_ms":2,"logical":{"keys":"https://k","relay":"https://r"},"paths":)" + paths + "}");
}

const char* kPaths = R"([{"kind":"tor"},{"kind":"direct"},{"kind":"ip","ip":"1.1.1.1"},{"kind":"direct"},)"
                     R"({"kind":"socks","addr":"1.1.1.1:1"},{"kind":"mirror","relay":"https://m"}])";

TEST(PolicyTest, RaceClampsAndForms)
{
    struct Case {
        const char* json;
        std::int64_t delayMs;
        std::size_t parallel;
    } cases[] = {
        {R"({})", 250, 3},
        {R"({"max_parallel":0})", 250, 1},
        {R"({"max_parallel":100})", 250, 8},
        {R"({"delay_ms":0})", 10, 3},
        {R"({"delay_ms":60000,"other":1})", 5000, 3},
        {R"([100])", 100, 3},
        {R"([100, 2])", 100, 2},
        {R"([])", 250, 3},
    };
    for (const auto& c : cases) {
        Race r = readRace(parseKeepingDuplicates(c.json));
        EXPECT_EQ(r.delay().count(), c.delayMs) << c.json;
        EXPECT_EQ(r.parallel(), c.parallel) << c.json;
    }
    for (const char* bad : {R"({"delay_ms":1,"delay_ms":2})", R"([1,2,3])", R"({"delay_ms":-1})", R"("x")"}) {
        EXPECT_THROW(readRace(parseKeepingDuplicates(bad)), ReadError) << bad;
    }
    EXPECT_EQ(readRace(parseKeepingDuplicates(R"({"delay_ms":60000})")).delay_ms, 60000u) << "stored as given";
}

TEST(PolicyTest, ResponseTimeoutClamp)
{
    Policy p;
    EXPECT_FALSE(p.response_timeout());
    const std::pair<std::uint64_t, std::int64_t> cases[] = {{1, 1000}, {5000, 5000}, {1'000'000'000, 600'000}};
    for (auto [in, want] : cases) {
        p.response_timeout_ms = in;
        EXPECT_EQ(p.response_timeout()->count(), want);
    }
}

TEST(PolicyTest, OrderHonoursAllowancesAndLastGood)
{
    Policy p = Policy::make(listWith(kPaths));
    EXPECT_EQ(p.order(0), (std::vector<std::size_t>{1, 3, 2, 5}));
    p.allow_tor = true;
    p.allow_socks = true;
    EXPECT_EQ(p.order(0), (std::vector<std::size_t>{1, 3, 2, 5, 4, 0}));

    p.note(3, true, 10);
    EXPECT_EQ(p.order(10).front(), 3u);
    p.note(5, false, 11); // another path failing keeps 3 first
    EXPECT_EQ(p.order(11).front(), 3u);
    p.note(3, false, 12); // its own failure clears it
    EXPECT_FALSE(p.last_good);
    EXPECT_EQ(p.order(12), (std::vector<std::size_t>{1, 2, 4, 0, 3, 5}));

    p.allow_tor = false;
    p.note(0, true, 13); // a tor path that worked is never offered while tor is off
    EXPECT_EQ(p.order(13), (std::vector<std::size_t>{1, 2, 4, 3, 5}));
}

TEST(PolicyTest, ReplaceSettingsKeepsMemoryOnlyForAnIdenticalList)
{
    Policy p = Policy::make(listWith(kPaths));
    p.note(1, true, 5);
    Policy same = Policy::make(listWith(kPaths));
    same.network_id = "new-net";
    same.allow_tor = true;
    replaceSettings(p, same);
    EXPECT_EQ(p.last_good, 1u);
    EXPECT_EQ(p.memory.networks.count(""), 1u);
    EXPECT_EQ(p.network_id, "new-net");
    EXPECT_TRUE(p.allow_tor);

    replaceSettings(p, Policy::make(listWith(kPaths, 2))); // differs only in its issue time
    EXPECT_FALSE(p.last_good);
    EXPECT_TRUE(p.memory.networks.empty());
}

TEST(PolicyTest, SwitchNetworkClearsLastGoodButKeepsMemory)
{
    Policy p = Policy::make(listWith(kPaths));
    p.note(2, true, 5);
    switchNetwork(p, "");
    EXPECT_EQ(p.last_good, 2u) << "same network changes nothing";
    switchNetwork(p, "cell");
    EXPECT_FALSE(p.last_good);
    EXPECT_EQ(p.memory.networks.count(""), 1u);
}

TEST(PolicyTest, SharedNoteIsDroppedAfterAGenerationChange)
{
    Shared s;
    s.policy = std::make_shared<PolicyCell>();
    s.policy->policy = Policy::make(listWith(kPaths));
    s.note(0, 1, true, 5);
    EXPECT_EQ(s.policy->policy.last_good, 1u);
    s.policy->generation = 1;
    s.note(0, 2, true, 6);
    EXPECT_EQ(s.policy->policy.last_good, 1u);
}

TEST(PolicyTest, PolicyInputDefaultsAndRefusals)
{
    const std::string list = R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":[]})";
    auto plain = readPolicyInput(R"({"list":)" + list + "}");
    EXPECT_EQ(plain.race.parallel(), 1u);
    EXPECT_EQ(plain.race.delay().count(), 250);
    EXPECT_FALSE(plain.response_timeout_ms);
    auto raced = readPolicyInput(R"({"list":)" + list + R"(,"race":{"delay_ms":100},"response_timeout_ms":null})");
    EXPECT_EQ(raced.race.parallel(), 3u);
    EXPECT_EQ(raced.race.delay().count(), 100);
    auto full = readPolicyInput(R"({"list":)" + list
        + R"(,"memory":{"networks":{}},"network_id":"w","allow_tor":true,"allow_socks":true,)"
          R"("response_timeout_ms":5,"extra":[1]})");
    EXPECT_EQ(full.network_id, "w");
    EXPECT_TRUE(full.allow_tor && full.allow_socks);
    EXPECT_EQ(full.response_timeout_ms, 5u);
    EXPECT_EQ(PolicyInput::make(full.list).race.parallel(), 3u);

    for (const std::string& bad : {std::string("{}"), R"({"list":)" + list + R"(,"list":)" + list + "}",
             R"({"list":)" + list + R"(,"network_id":null})", R"({"list":)" + list + R"(,"allow_tor":1})",
             R"({"list":)" + list + R"(,"memory":{"networks":{"a":{}}}})"}) {
        EXPECT_THROW(readPolicyInput(bad), ReadError) << bad;
    }
}

} // namespace
} // namespace brisolt
