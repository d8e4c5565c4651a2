#include "server_config/rollout.h"

#include "server_config/flag_families.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <functional>

namespace quorvell {
namespace {

// The bucket computed here with Qt's own SHA-256, apart from the product code.
int expectedBucket(const QString& prefix, const QString& id)
{
    const QByteArray d = QCryptographicHash::hash((prefix + id.trimmed()).toUtf8(), QCryptographicHash::Sha256);
    return ((static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1])) % 100;
}

bool expectedOn(int pct, const QString& prefix, const QString& id)
{
    if (pct <= 0 || id.trimmed().isEmpty()) {
        return false;
    }
    return pct >= 100 || expectedBucket(prefix, id) < pct;
}

TEST(Rollout, BucketEdgesFromKnownDigests)
{
    // SHA-256 of these texts begins 00 63 and 01 00.
    EXPECT_EQ(rolloutBucket("stickers-pack_access_percent-v1|dev-19292"), 99);
    EXPECT_EQ(rolloutBucket("stickers-pack_access_percent-v1|dev-206293"), 56);
    EXPECT_FALSE(StickerFlags::inRollout(99, QStringLiteral("dev-19292")));
    EXPECT_TRUE(StickerFlags::inRollout(100, QStringLiteral("dev-19292")));
    EXPECT_TRUE(StickerFlags::inRollout(57, QStringLiteral("dev-206293")));
    EXPECT_FALSE(StickerFlags::inRollout(56, QStringLiteral("dev-206293")));
}

TEST(Rollout, RuleEdges)
{
    EXPECT_FALSE(rolloutEnabled(100, "x|", QString()));
    EXPECT_FALSE(rolloutEnabled(100, "x|", QStringLiteral("  \t")));
    EXPECT_FALSE(rolloutEnabled(0, "x|", QStringLiteral("dev")));
    EXPECT_FALSE(rolloutEnabled(-1, "x|", QStringLiteral("dev")));
    EXPECT_TRUE(rolloutEnabled(150, "x|", QStringLiteral("dev")));
    EXPECT_EQ(rolloutBucketFor("x|", QStringLiteral("  dev-1 ")), rolloutBucketFor("x|", QStringLiteral("dev-1")));
}

TEST(Rollout, EveryAccessorUsesItsBucketText)
{
    using Accessor = std::function<bool(int pct, const QString& id)>;
    struct Case {
        const char* prefix;
        Accessor on;
    } cases[] = {
        {"server-auth-enforce_share-v1|",
            [](int p, const QString& id) {
                ServerAuthFlags f;
                f.enforceShare = p;
                return f.enforceFor(id);
            }},
        {"prekeys-otk_hygiene_share-v1|",
            [](int p, const QString& id) {
                PrekeyFlags f;
                f.otkHygieneShare = p;
                return f.otkHygieneFor(id);
            }},
        {"prekeys-spk_rotate_share-v1|",
            [](int p, const QString& id) {
                PrekeyFlags f;
                f.spkRotateShare = p;
                return f.spkRotateFor(id);
            }},
        {"stickers-pack_access_percent-v1|",
            [](int p, const QString& id) {
                StickerFlags f;
                f.packAccessPercent = p;
                return f.packAccessFor(id);
            }},
        {"media-resumable_upload-v1|",
            [](int p, const QString& id) {
                MediaFlags f;
                f.resumableUploadShare = p;
                return f.resumableUploadFor(id);
            }},
        {"privacy-pad_send_share-v1|",
            [](int p, const QString& id) {
                PrivacyFlags f;
                f.padSendShare = p;
                return f.padAllowedFor(id);
            }},
        {"disappearing-send_share-v1|",
            [](int p, const QString& id) {
                DisappearingFlags f;
                f.sendEnabled = true;
                f.sendShare = p;
                return f.sendAllowedFor(id);
            }},
        {"calls-e2ee_create_percent-v1|",
            [](int p, const QString& id) {
                CallFlags f;
                f.e2eeCreatePercent = p;
                return f.e2eeCreateFor(id);
            }},
        {"multidevice-device_check_percent-v1|",
            [](int p, const QString& id) {
                MultideviceFlags f;
                f.deviceCheckPercent = p;
                return f.deviceCheckFor(id);
            }},
        {"multidevice-nack_v2_percent-v1|",
            [](int p, const QString& id) {
                MultideviceFlags f;
                f.nackV2Percent = p;
                return f.nackV2For(id);
            }},
        {"multidevice-ephemeral_online_only_percent-v1|",
            [](int p, const QString& id) {
                MultideviceFlags f;
                f.ephemeralOnlineOnlyPercent = p;
                return f.ephemeralOnlineOnlyFor(id);
            }},
        {"prekey-rollout-v1|",
            [](int p, const QString& id) {
                HandshakeFlags f;
                f.prekeyUntilConfirmedSendEnabled = true;
                f.prekeyUntilConfirmedSendPercent = p;
                return f.allowsSendFor(id);
            }},
    };
    const QString ids[] = {QStringLiteral("dev-a1"), QStringLiteral(" 0f3c9a2e-77aa-4d10-9e1c-2b6f00d1c001 "),
        QStringLiteral("Ünïcode-ид"), QStringLiteral("x")};
    const int pcts[] = {1, 10, 33, 50, 67, 90, 99, 100};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        int onCount = 0;
        for (const auto& id : ids) {
            for (int p : pcts) {
                const bool expected = expectedOn(p, QString::fromLatin1(c.prefix), id);
                EXPECT_EQ(c.on(p, id), expected) << id.toStdString() << " at " << p;
                onCount += expected ? 1 : 0;
            }
        }
        // The table must not be trivially all-on or all-off.
        EXPECT_GT(onCount, static_cast<int>(std::size(ids)));
        EXPECT_LT(onCount, static_cast<int>(std::size(ids) * std::size(pcts)));
    }
    EXPECT_EQ(DisappearingFlags::rolloutBucket(QStringLiteral("p1")),
        expectedBucket(QStringLiteral("disappearing-send_share-v1|"), QStringLiteral("p1")));
    EXPECT_EQ(CallFlags::rolloutBucket(QStringLiteral("d1")),
        expectedBucket(QStringLiteral("calls-e2ee_create_percent-v1|"), QStringLiteral("d1")));
    EXPECT_EQ(MultideviceFlags::rolloutBucket(QStringLiteral("nack_v2_percent"), QStringLiteral("d1")),
        expectedBucket(QStringLiteral("multidevice-nack_v2_percent-v1|"), QStringLiteral("d1")));
}

TEST(Rollout, RaisingAPercentageOnlyAddsIds)
{
    for (int i = 0; i < 200; ++i) {
        const QString id = QStringLiteral("device-%1").arg(i);
        bool wasOn = false;
        for (int p = 0; p <= 100; p += 5) {
            const bool on = rolloutEnabled(p, "stickers-pack_access_percent-v1|", id);
            EXPECT_TRUE(on || !wasOn) << id.toStdString() << " dropped at " << p;
            wasOn = on;
        }
        EXPECT_TRUE(wasOn);
    }
}

} // namespace
} // namespace quorvell
