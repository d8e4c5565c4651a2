#include "server_config/feature_share_flags.h"

#include "json_text.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::j;

TEST(FeatureShareFlags, ParsingFillsEveryMemberAndClamps)
{
    const Json doc = j(R"({"client2":{"voice_lane_share":50,"album_pipeline_share":"50","durable_uploads_share":150,
                          "finalize_detach_share":-5,"download_raf_share":12.9,"unknown_share":70}})");
    const Client2Flags f = Client2Flags::fromConfigResponse(doc, true);
    EXPECT_EQ(f.shareOf(Client2Feature::voiceLane), 50);
    EXPECT_EQ(f.shareOf(Client2Feature::albumPipeline), 0);
    EXPECT_EQ(f.shareOf(Client2Feature::durableUploads), 100);
    EXPECT_EQ(f.shareOf(Client2Feature::finalizeDetach), 0);
    EXPECT_EQ(f.shareOf(Client2Feature::downloadRaf), 12);
    EXPECT_EQ(f.shareOf(Client2Feature::streamingUpload), 0);

    EXPECT_EQ(Client2Flags::fromConfigResponse(doc, false), Client2Flags::defaults());
    EXPECT_EQ(Client3Flags::fromConfigResponse(j(R"({"client3":[1]})"), true), Client3Flags::defaults());

    // A share of 150 behaves as 100: on for every non-empty id.
    EXPECT_TRUE(f.enabledFor(Client2Feature::durableUploads, QStringLiteral("any")));
    EXPECT_FALSE(f.enabledFor(Client2Feature::durableUploads, QStringLiteral(" ")));
    EXPECT_FALSE(f.enabledFor(Client2Feature::albumPipeline, QStringLiteral("any")));
}

TEST(FeatureShareFlags, EnabledForUsesBlockKeyBucket)
{
    const Calls2Flags f = Calls2Flags::fromConfigResponse(j(R"({"calls2":{"group_hold_on_1to1_share":50}})"), true);
    int on = 0;
    for (int i = 0; i < 64; ++i) {
        const QString id = QStringLiteral("dev-%1").arg(i);
        const QByteArray d = QCryptographicHash::hash(
            QByteArray("calls2-group_hold_on_1to1_share-v1|") + id.toUtf8(), QCryptographicHash::Sha256);
        const int bucket = ((static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1])) % 100;
        EXPECT_EQ(f.enabledFor(Calls2Feature::groupHoldOn1to1, id), bucket < 50);
        on += bucket < 50 ? 1 : 0;
    }
    EXPECT_GT(on, 0);
    EXPECT_LT(on, 64);
}

TEST(FeatureShareFlags, LogFieldsEqualityAndNames)
{
    EXPECT_TRUE(Heal1Flags::defaults().toLogFields().empty());
    EXPECT_EQ(Heal1Flags::fromShares({0, 0, 0, 0}), Heal1Flags::defaults());
    EXPECT_EQ(Heal1Flags::fromShares({0, 0, 0, 0}).hash(), Heal1Flags::defaults().hash());

    const Heal1Flags h = Heal1Flags::fromShares({0, 30, 0, 5});
    const DiagFields log = h.toLogFields();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, QStringLiteral("force_reset_leader_share"));
    EXPECT_EQ(log[0].second.toInt(), 30);
    EXPECT_EQ(log[1].first, QStringLiteral("resend_held_gate_share"));
    EXPECT_NE(h, Heal1Flags::defaults());

    EXPECT_EQ(toText(Calls2Feature::groupHoldOn1to1), QStringLiteral("Calls2Feature.groupHoldOn1to1"));
    EXPECT_STREQ(featureKey(Calls2Feature::groupHoldOn1to1), "group_hold_on_1to1_share");
    EXPECT_EQ(toText(Client2Feature::voiceLane), QStringLiteral("Client2Feature.voiceLane"));
    EXPECT_STREQ(featureKey(Client3Feature::bgReceipts), "bg_receipts_share");
}

} // namespace
} // namespace quorvell
