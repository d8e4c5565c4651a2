#include "messaging/inbound_frame.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(InboundFrame, CapsAndProvisionalConversations)
{
    EXPECT_EQ(
        deviceCapsText({QStringLiteral("rk2"), QStringLiteral("msx1"), QStringLiteral("rk2"), QStringLiteral("rc1")}),
        QStringLiteral("msx1,rc1,rk2"));
    EXPECT_EQ(deviceCapsText({}), QString());
    EXPECT_EQ(provisionalConvoId(QStringLiteral("d1")), QStringLiteral("dev:d1"));
    EXPECT_TRUE(needsProvisionalMerge(QStringLiteral("d1"), QStringLiteral("bob")));
    EXPECT_FALSE(needsProvisionalMerge(QStringLiteral("d1"), QStringLiteral("dev:d1")));

    for (const char* id : {"", " ", "group:r", "dev:d", "demo:x", "demo"}) {
        EXPECT_FALSE(SilenceRecoveryPlanner::isEligibleConvoId(QString::fromLatin1(id))) << id;
    }
    EXPECT_TRUE(SilenceRecoveryPlanner::isEligibleConvoId(QStringLiteral("bob")));
    EXPECT_TRUE(SilenceRecoveryPlanner::isEligibleConvoId(QStringLiteral("demonstrator")));
}

TEST(InboundFrame, SpacingOfLookupsAndRefreshes)
{
    const int64_t now = 10'000'000;
    EXPECT_TRUE(isProfileReverifyDue(now, 0));
    EXPECT_FALSE(isProfileReverifyDue(now, now - 299'999));
    EXPECT_TRUE(isProfileReverifyDue(now, now - 300'000));

    struct Case {
        int64_t lastOk, lastTry;
        bool refresh;
        int64_t age;
    };
    const std::vector<Case> cases = {
        {0, 0, true, -1},
        {now - 599'999, 0, false, 599'999},
        {now - 600'000, 0, true, 600'000},
        {now - 600'000, now - 29'999, false, 600'000},
        {0, now - 30'000, true, -1},
    };
    for (const Case& c : cases) {
        const auto d = decideInboundStaleRefresh(now, c.lastOk, c.lastTry);
        EXPECT_EQ(d.refresh, c.refresh) << c.lastOk << " " << c.lastTry;
        EXPECT_EQ(d.lastOkAgeMs, c.age);
    }

    const QStringList known{QStringLiteral(" d1 ")};
    EXPECT_FALSE(shouldRefreshOnNewSenderDevice(false, QStringLiteral("bob"), QStringLiteral("d1"), known, now, 0));
    EXPECT_TRUE(shouldRefreshOnNewSenderDevice(false, QStringLiteral("bob"), QStringLiteral("d2"), known, now, 0));
    EXPECT_FALSE(
        shouldRefreshOnNewSenderDevice(false, QStringLiteral("bob"), QStringLiteral("d2"), known, now, now - 29'999));
    EXPECT_FALSE(shouldRefreshOnNewSenderDevice(true, QStringLiteral("bob"), QStringLiteral("d2"), known, now, 0));
    EXPECT_FALSE(shouldRefreshOnNewSenderDevice(false, QStringLiteral("dev:d2"), QStringLiteral("d2"), {}, now, 0));
    EXPECT_FALSE(shouldRefreshOnNewSenderDevice(false, QStringLiteral("group:r"), QStringLiteral("d2"), {}, now, 0));
}

TEST(InboundFrame, ReverifiedDeviceKeepsAVerifiedOwner)
{
    using A = DeviceRemapAction;
    const QString old = QStringLiteral("alice");
    EXPECT_EQ(decideDeviceRemap(old, QString(), false), A::none);
    EXPECT_EQ(decideDeviceRemap(old, old, true), A::confirm);
    EXPECT_EQ(decideDeviceRemap(old, QStringLiteral("mallory"), false), A::remap);
    // The key server alone never moves a device whose owner has verified devices.
    EXPECT_EQ(decideDeviceRemap(old, QStringLiteral("mallory"), true), A::keepVerified);
    EXPECT_EQ(decideDeviceRemap(old, QStringLiteral("mallory"), std::nullopt), A::keepVerified);
}

} // namespace
} // namespace quorvell
