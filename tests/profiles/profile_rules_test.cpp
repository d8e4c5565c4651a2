#include "profiles/profile_rules.h"

#include "core/base64.h"
#include "crypto/primitives.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

TEST(ProfileRules, NicknameAndBioAreCollapsedAndCut)
{
    struct Case {
        QString in;
        QString nickname;
    } cases[] = {
        {QStringLiteral("  Ann\n\nLee  "), QStringLiteral("Ann Lee")},
        {QStringLiteral("a\tb\r\nc"), QStringLiteral("a b c")},
        {QString(40, QLatin1Char('x')), QString(32, QLatin1Char('x'))},
        // The cut keeps a blank that lands on it.
        {QString(31, QLatin1Char('x')) + QStringLiteral(" yz"), QString(31, QLatin1Char('x')) + QLatin1Char(' ')},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizeProfileNickname(c.in), c.nickname) << c.in.toStdString();
    }
    const QString bio = _sanitizeProfileBio(QStringLiteral("a\tb") + QString(200, QLatin1Char('y')));
    EXPECT_EQ(bio.size(), 140);
    EXPECT_TRUE(bio.startsWith(QStringLiteral("a b")));
}

TEST(ProfileRules, CosmeticIdsAndMediaKinds)
{
    EXPECT_EQ(_normalizeCosmeticId(QStringLiteral(" gold_1 ")), QStringLiteral("gold_1"));
    EXPECT_EQ(_normalizeCosmeticId(QStringLiteral("none")), QStringLiteral("none"));
    for (const QString& bad :
        {QStringLiteral("Gold"), QStringLiteral("a-b"), QString(33, QLatin1Char('a')), QStringLiteral("  ")}) {
        EXPECT_FALSE(_normalizeCosmeticId(bad).has_value()) << bad.toStdString();
    }
    EXPECT_FALSE(_normalizeCosmeticId(std::nullopt).has_value());

    EXPECT_TRUE(isSupportedProfileMediaPath(QStringLiteral("gallery"), QStringLiteral("/x/A.HEIC ")));
    EXPECT_TRUE(isSupportedProfileMediaPath(QStringLiteral("backgrounds"), QStringLiteral("b.webp")));
    EXPECT_TRUE(isSupportedProfileMediaPath(QStringLiteral("music"), QStringLiteral("song.opus")));
    EXPECT_FALSE(isSupportedProfileMediaPath(QStringLiteral("gallery"), QStringLiteral("song.mp3")));
    EXPECT_FALSE(isSupportedProfileMediaPath(QStringLiteral("music"), QStringLiteral("noext")));
    EXPECT_FALSE(isSupportedProfileMediaPath(QStringLiteral("other"), QStringLiteral("a.png")));
    EXPECT_FALSE(isSupportedProfileMediaPath(QStringLiteral("gallery"), QStringLiteral("dir.png/file")));
}

TEST(ProfileRules, MediaPathsRebaseOntoTheCurrentDocumentsFolder)
{
    QTemporaryDir docs;
    QDir(docs.path()).mkpath(QStringLiteral("profile_media/covers"));
    QFile cover(docs.filePath(QStringLiteral("profile_media/covers/a.png")));
    ASSERT_TRUE(cover.open(QIODevice::WriteOnly));
    cover.write("x");
    cover.close();
    QFile plain(docs.filePath(QStringLiteral("b.png")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("y");
    plain.close();

    EXPECT_EQ(_rebaseOwnMediaPath(QStringLiteral("/old/Documents/profile_media/covers/a.png"), docs.path()),
        docs.filePath(QStringLiteral("profile_media/covers/a.png")));
    EXPECT_EQ(
        _rebaseOwnMediaPath(QStringLiteral("C:\\old\\b.png"), docs.path()), docs.filePath(QStringLiteral("b.png")));
    EXPECT_FALSE(_rebaseOwnMediaPath(QStringLiteral("/old/gone.png"), docs.path()).has_value());
    // A stored path that climbs out of the folder is never joined.
    EXPECT_FALSE(_rebaseOwnMediaPath(QStringLiteral("/x/profile_media/../../b.png"), docs.path()).has_value());
}

TEST(ProfileRules, AudienceTextsParseLenientlyAndEncodeInFixedOrder)
{
    const PrivacyAudienceMap own
        = _parsePrivacyAudienceMap(QStringLiteral(R"({"photo":5,"messages":"x","last_seen":"NOBODY","calls":"weird"})"),
            ownPrivacyAudienceDefaults());
    EXPECT_EQ(audienceOf(own, QStringLiteral("last_seen")), QStringLiteral("nobody"));
    EXPECT_EQ(audienceOf(own, QStringLiteral("photo")), QStringLiteral("contacts"));
    EXPECT_EQ(audienceOf(own, QStringLiteral("calls")), QStringLiteral("contacts"));
    EXPECT_EQ(audienceOf(own, QStringLiteral("messages")), QStringLiteral("everyone"));
    EXPECT_EQ(_encodePrivacyAudienceMap(own),
        QStringLiteral(R"({"last_seen":"nobody","photo":"contacts","forwards":"contacts","calls":"contacts",)"
                       R"("voice_messages":"everyone","messages":"everyone"})"));
    const PrivacyAudienceMap peer
        = _parsePrivacyAudienceMap(QStringLiteral(R"({"calls":"weird"})"), peerPrivacyAudienceDefaults());
    EXPECT_EQ(audienceOf(peer, QStringLiteral("calls")), QStringLiteral("everyone"));
    EXPECT_EQ(
        _parsePrivacyAudienceMap(QStringLiteral("[1]"), ownPrivacyAudienceDefaults()), ownPrivacyAudienceDefaults());
    EXPECT_EQ(
        _parsePrivacyAudienceMap(QStringLiteral("{"), ownPrivacyAudienceDefaults()), ownPrivacyAudienceDefaults());
}

// Every category, every audience, contact or not: "nobody" refuses contacts
// too, "contacts" admits exactly the contacts.
TEST(ProfileRules, AudienceTableOverSixCategories)
{
    for (const char* category : kPrivacyCategories) {
        for (const char* audience : {"everyone", "contacts", "nobody"}) {
            const PrivacyAudienceMap map = withAudience(
                ownPrivacyAudienceDefaults(), QString::fromLatin1(category), QString::fromLatin1(audience));
            const QString held = audienceOf(map, QString::fromLatin1(category));
            for (const bool contact : {false, true}) {
                const bool expected
                    = QLatin1String(audience) == "everyone" || (QLatin1String(audience) == "contacts" && contact);
                EXPECT_EQ(_audienceAllows(held, contact), expected) << category << " " << audience << " " << contact;
            }
        }
    }
}

TEST(ProfileRules, RefreshPacingBacksOffToTenMinutes)
{
    _MetaRefreshState state;
    const int64_t expected[]
        = {15'000, 30'000, 60'000, 120'000, 240'000, 480'000, 600'000, 600'000, 600'000, 600'000, 600'000, 600'000};
    for (const int64_t gap : expected) {
        applyMetaRefreshOutcome(state, false, 1'000);
        EXPECT_EQ(state.nextAllowedAtMs - 1'000, gap);
    }
    EXPECT_EQ(state.failures, 10);
    applyMetaRefreshOutcome(state, true, 5'000);
    EXPECT_EQ(state.failures, 0);
    EXPECT_EQ(state.lastOkAtMs, 5'000);
    EXPECT_EQ(state.nextAllowedAtMs, 50'000);
}

// The avatar and the custom cover file names both keep to their folder,
// whatever the id says.
TEST(ProfileRules, CachedPictureNamesAreSanitisedAlike)
{
    const QString crafted = QStringLiteral("../../etc/a b");
    const QString avatar = profileAvatarCacheFileName(crafted, QByteArray("png"));
    const QString cover = profileCoverCacheFileName(crafted, 42);
    EXPECT_TRUE(avatar.startsWith(QStringLiteral("______etc_a_b_")));
    EXPECT_EQ(avatar.size(), QStringLiteral("______etc_a_b_").size() + 24 + 4);
    EXPECT_EQ(cover, QStringLiteral("cover_cache_______etc_a_b_42.png"));
    for (const QString& name : {avatar, cover}) {
        EXPECT_FALSE(name.contains(QLatin1Char('/')));
        EXPECT_FALSE(name.contains(QLatin1Char('\\')));
    }
}

TEST(ProfileRules, TheServerTextIsSevenLinesAndTheRecordTextCoversEveryField)
{
    ProfileMetaFields f;
    f.profileId = QStringLiteral("p1");
    f.deviceId = QStringLiteral("d1");
    f.searchableByNickname = true;
    f.privacyAudienceJson = QStringLiteral("{}");
    f.frameId = QStringLiteral("gold");
    f.metaRev = 7;
    EXPECT_EQ(profileMetaSetMessage(f),
        QByteArray("QUORVELL-PROFILE-META-SET-V1\nprofile_id=p1\ndevice_id=d1\nnickname=\navatar_png_b64=\nbio=\n"
                   "privacy_audience_json={}\nsearchable_by_nickname=1\n"));
    const QByteArray record = profileMetaRecordMessage(f);
    EXPECT_TRUE(record.contains("\nmeta_rev=7\n"));
    EXPECT_TRUE(record.contains("\nframe_id=gold\n"));
    ProfileMetaFields changed = f;
    changed.emojiStatus = QStringLiteral("x");
    EXPECT_NE(profileMetaRecordMessage(changed), record);
}

TEST(ProfileRules, ReadersRefuseOlderAlteredAndDowngradedRecords)
{
    const crypto::Ed25519KeyPair key = crypto::ed25519Generate();
    ProfileMetaFields f;
    f.profileId = QStringLiteral("p1");
    f.deviceId = QStringLiteral("d1");
    f.nickname = QStringLiteral("Ann");
    f.frameId = QStringLiteral("gold");
    f.metaRev = 10;
    const QString sig = QString::fromLatin1(b64Encode(crypto::ed25519Sign(key, profileMetaRecordMessage(f))));

    using V = ProfileMetaRecordVerdict;
    EXPECT_EQ(judgeProfileMetaRecord(f, sig, 9, key.publicKey), V::accept);
    EXPECT_EQ(judgeProfileMetaRecord(f, sig, 10, key.publicKey), V::accept);
    EXPECT_EQ(judgeProfileMetaRecord(f, sig, 11, key.publicKey), V::refuseOlder);
    ProfileMetaFields altered = f;
    altered.frameId = QStringLiteral("silver");
    EXPECT_EQ(judgeProfileMetaRecord(altered, sig, 0, key.publicKey), V::refuseBadSignature);
    EXPECT_EQ(judgeProfileMetaRecord(f, std::nullopt, 0, key.publicKey), V::refuseBadSignature);
    // Unknown publisher key: the revision still orders the records.
    EXPECT_EQ(judgeProfileMetaRecord(altered, sig, 9, std::nullopt), V::accept);
    // Records of the old form are read, unless a revised one was held.
    ProfileMetaFields old = f;
    old.metaRev = 0;
    EXPECT_EQ(judgeProfileMetaRecord(old, std::nullopt, 0, std::nullopt), V::accept);
    EXPECT_EQ(judgeProfileMetaRecord(old, std::nullopt, 10, std::nullopt), V::refuseOlder);
}

} // namespace
} // namespace quorvell::test
