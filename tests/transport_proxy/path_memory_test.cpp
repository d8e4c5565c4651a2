#include "paths/path_memory.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

std::vector<PathSpec> pathsOf(const std::string& json)
{
    return parseEndpointList(R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"paths":)" + json + "}").paths;
}

const auto kAll = [](PathKind) { return true; };

// tor(0) mirror(1) direct(2) ip(3) direct(4) socks(5)
const char* kMixed = R"([{"kind":"tor"},{"kind":"mirror"},{"kind":"direct"},{"kind":"ip","ip":"1.1.1.1"},)"
                     R"({"kind":"direct"},{"kind":"socks","addr":"1.1.1.1:1"}])";

TEST(PathMemoryTest, UnknownNetworkGroupsByKindThenListOrder)
{
    PathMemory m;
    EXPECT_EQ(m.order("n", pathsOf(kMixed), kAll, 0), (std::vector<std::size_t>{2, 4, 3, 1, 5, 0}));
    auto noTorSocks = [](PathKind k) { return k != PathKind::tor && k != PathKind::socks; };
    EXPECT_EQ(m.order("n", pathsOf(kMixed), noTorSocks, 0), (std::vector<std::size_t>{2, 4, 3, 1}));
}

TEST(PathMemoryTest, DemotionWindowAndLastOk)
{
    const std::int64_t now = 100'000'000;
    auto paths = pathsOf(kMixed);
    struct Case {
        const char* name;
        std::function<void(PathMemory&)> setup;
        std::vector<std::size_t> want;
    };
    const Case cases[] = {
        {"failed just inside the window", [&](PathMemory& m) { m.report("n", 2, false, now - 21'599'999); },
            {4, 3, 1, 5, 0, 2}},
        {"failed exactly at the window", [&](PathMemory& m) { m.report("n", 2, false, now - 21'600'000); },
            {2, 4, 3, 1, 5, 0}},
        {"failure stamped in the future", [&](PathMemory& m) { m.report("n", 2, false, now + 5); }, {2, 4, 3, 1, 5, 0}},
        {"two demoted keep kind order",
            [&](PathMemory& m) {
                m.report("n", 1, false, now);
                m.report("n", 2, false, now);
            },
            {4, 3, 5, 0, 2, 1}},
        {"last ok first, even when failed too",
            [&](PathMemory& m) {
                m.report("n", 5, true, now);
                m.networks["n"].failed_at_ms[5] = now;
            },
            {5, 2, 4, 3, 1, 0}},
        {"last ok past the end is ignored", [&](PathMemory& m) { m.report("n", 40, true, now); }, {2, 4, 3, 1, 5, 0}},
        {"other network unaffected", [&](PathMemory& m) { m.report("other", 0, true, now); }, {2, 4, 3, 1, 5, 0}},
    };
    for (const auto& c : cases) {
        PathMemory m;
        c.setup(m);
        EXPECT_EQ(m.order("n", paths, kAll, now), c.want) << c.name;
    }
    PathMemory m;
    m.report("n", 0, true, now);
    auto noTor = [](PathKind k) { return k != PathKind::tor; };
    EXPECT_EQ(m.order("n", paths, noTor, now), (std::vector<std::size_t>{2, 4, 3, 1, 5})) << "last ok not allowed";
}

TEST(PathMemoryTest, ReportSuccessClearsFailureAndFailureClearsLastOk)
{
    PathMemory m;
    m.report("n", 3, false, 10);
    m.report("n", 3, true, 20);
    EXPECT_EQ(m.networks["n"].last_ok, 3u);
    EXPECT_EQ(m.networks["n"].last_ok_at_ms, 20);
    EXPECT_TRUE(m.networks["n"].failed_at_ms.empty());
    m.report("n", 3, false, 30);
    EXPECT_FALSE(m.networks["n"].last_ok);
    EXPECT_EQ(m.networks["n"].last_ok_at_ms, 20);
    EXPECT_EQ(m.networks["n"].failed_at_ms.at(3), 30);
}

TEST(PathMemoryTest, KeepsAtMost32NetworksEvictingTheStalest)
{
    PathMemory m;
    for (int i = 0; i < 32; ++i) {
        m.report("net" + std::to_string(i), 0, true, 1000 + i);
    }
    m.networks["net5"].last_ok_at_ms = 1; // stalest
    m.report("net7", 0, true, 5000); // existing network: nothing evicted
    EXPECT_EQ(m.networks.size(), 32u);
    m.report("new", 0, false, 6000);
    EXPECT_EQ(m.networks.size(), 32u);
    EXPECT_EQ(m.networks.count("net5"), 0u);
    EXPECT_EQ(m.networks.count("new"), 1u);

    PathMemory big;
    for (int i = 0; i < 40; ++i) {
        big.networks["b" + std::to_string(i)].last_ok_at_ms = i;
    }
    big.report("b39", 1, true, 99);
    EXPECT_EQ(big.networks.size(), 32u);
    EXPECT_EQ(big.networks.count("b0"), 0u);
    EXPECT_EQ(big.networks.count("b8"), 1u);
}

TEST(PathMemoryTest, JsonFormAndLenientReader)
{
    EXPECT_EQ(PathMemory{}.to_json(), R"({"networks":{}})");
    PathMemory m;
    m.report("wifi", 2, true, 7);
    m.report("wifi", 10, false, 8);
    m.report("", 1, false, 9);
    const std::string text = m.to_json();
    EXPECT_EQ(text,
        R"({"networks":{"":{"last_ok":null,"last_ok_at_ms":0,"failed_at_ms":{"1":9}},)"
        R"("wifi":{"last_ok":2,"last_ok_at_ms":7,"failed_at_ms":{"10":8}}}})");
    EXPECT_EQ(PathMemory::from_json(text), m);

    auto later
        = PathMemory::from_json(R"({"networks":{"a":{"last_ok_at_ms":1},"a":{"last_ok":4,"last_ok_at_ms":2}},"x":1})");
    EXPECT_EQ(later.networks.at("a").last_ok, 4u);
    for (const char* bad : {"not json", R"({"networks":{"a":{"last_ok":1}}})",
             R"({"networks":{"a":{"last_ok_at_ms":1,"failed_at_ms":{"x":1}}}})", R"({"networks":{},"networks":{}})",
             R"({"networks":{"a":{"last_ok_at_ms":1,"last_ok_at_ms":2}}})"}) {
        EXPECT_TRUE(PathMemory::from_json(bad).networks.empty()) << bad;
    }
}

} // namespace
} // namespace brisolt
