#include "tor/tor_slot.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

struct CountingConnector : TorConnector {
    std::vector<std::vector<std::string>> bridgeCalls;
    asio::awaitable<TorConnectResult> connect(std::string, std::uint16_t) override { co_return std::string("unused"); }
    TorState state() override { return TorState::bootstrapping(42); }
    void set_bridges(std::vector<std::string> lines) override { bridgeCalls.push_back(std::move(lines)); }
};

class TorSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tor::uninstall();
        tor::set_list_bridges({});
    }
    void TearDown() override
    {
        tor::uninstall();
        tor::set_list_bridges({});
    }
};

TEST_F(TorSlotTest, EmptySlot)
{
    EXPECT_FALSE(tor::state());
    EXPECT_FALSE(tor::uninstall());
    tor::set_list_bridges({"a"});
    EXPECT_EQ(tor::list_bridges(), std::vector<std::string>{"a"});
}

TEST_F(TorSlotTest, BridgesReachTheConnectorOncePerChange)
{
    auto none = std::make_shared<CountingConnector>();
    tor::install(none);
    EXPECT_TRUE(none->bridgeCalls.empty()) << "no lines stored: no call";
    tor::set_list_bridges({"a", "b"});
    tor::set_list_bridges({"a", "b"});
    EXPECT_EQ(none->bridgeCalls.size(), 1u);

    auto fresh = std::make_shared<CountingConnector>();
    tor::install(fresh);
    ASSERT_EQ(fresh->bridgeCalls.size(), 1u) << "stored lines go to a new connector";
    EXPECT_EQ(fresh->bridgeCalls[0], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tor::installed(), fresh);
    EXPECT_EQ(*tor::state(), TorState::bootstrapping(42));
    EXPECT_TRUE(tor::uninstall());
}

TEST_F(TorSlotTest, StateJsonShapes)
{
    EXPECT_EQ(toJson(TorState::bootstrapping(7)).dump(), R"({"state":"bootstrapping","percent":7})");
    EXPECT_EQ(toJson(TorState::ready()).dump(), R"({"state":"ready"})");
    EXPECT_EQ(toJson(TorState::failed("no net")).dump(), R"({"state":"failed","reason":"no net"})");
    for (auto s : {TorState::bootstrapping(7), TorState::ready(), TorState::failed("x")}) {
        EXPECT_EQ(readTorState(toJson(s)), s);
    }
}

} // namespace
} // namespace brisolt
