#include "security/qr_payload.h"

#include "core/base64.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

std::optional<QString> s(const char* t)
{
    return QString::fromUtf8(t);
}

QString nn(const QByteArray& utf8)
{
    return QString::fromLatin1(b64Encode(utf8, B64::urlNoPad));
}

TEST(QrPayload, KeyValueTexts)
{
    QrPayload expected;
    expected.profileId = s("P1");
    expected.deviceId = s("D1");
    expected.identityKeyPubB64 = s("IK==");
    expected.nickname = s("Ann");
    expected.keysBaseUrl = s("https://keys.example");
    const char* texts[] = {
        "profile_id=P1\ndevice_id=D1\nik_b64=IK==\nnickname=Ann\nserver=https://keys.example",
        "PROFILE_ID = P1 & deviceid=D1&identity_key_pub_b64=IK==&name= Ann &srv=https://keys.example",
        "\n\n quorvell_id=P1&\n&device_id=D1\nIK_B64=IK==&display_name=Ann\n keys_base_url=https://keys.example ",
    };
    for (const char* t : texts) {
        EXPECT_EQ(QrPayload::tryParse(QString::fromLatin1(t)), expected) << t;
    }
}

TEST(QrPayload, EmptyAndIgnoredPieces)
{
    EXPECT_TRUE(QrPayload::tryParse(QStringLiteral("  \n ")).isEmpty());
    EXPECT_TRUE(QrPayload::tryParse(QStringLiteral("=P1&profile_id=&profile_id\nnoequals")).isEmpty());
    EXPECT_EQ(QrPayload::tryParse(QStringLiteral("profile_id=a=b")).profileId, s("a=b"));
    // A later pair wins.
    EXPECT_EQ(QrPayload::tryParse(QStringLiteral("profile_id=a&profile_id=b")).profileId, s("b"));
}

TEST(QrPayload, NicknameOrderAndNnDecoding)
{
    EXPECT_EQ(QrPayload::tryParse(QStringLiteral("name=B&nickname=A&nn=") + nn("C")).nickname, s("A"));
    EXPECT_EQ(QrPayload::tryParse(QStringLiteral("nn=") + nn(" Zoë ")).nickname, s("Zoë"));
    EXPECT_EQ(QrPayload::_decodeNick(nn("ab")), s("ab")); // unpadded
    EXPECT_FALSE(QrPayload::tryParse(QStringLiteral("nn=") + nn(QByteArray("\xff\xfe", 2))).nickname);
    EXPECT_FALSE(QrPayload::tryParse(QStringLiteral("nn=") + nn("   ")).nickname);
    EXPECT_FALSE(QrPayload::tryParse(QStringLiteral("nn=***")).nickname);
}

TEST(QrPayload, ContactLinks)
{
    const QString host = defaultContactLinkHosts().first();
    const QString web = QStringLiteral("https://") + host + QStringLiteral("/p/P1");

    auto full = QrPayload::tryParse(web + QStringLiteral("#device_id=dev%2F1&ik_b64=IK&nn=") + nn("Ann"));
    EXPECT_EQ(full.profileId, s("P1"));
    EXPECT_EQ(full.deviceId, s("dev/1"));
    EXPECT_EQ(full.identityKeyPubB64, s("IK"));
    EXPECT_EQ(full.nickname, s("Ann"));

    // The fragment names the same profile (percent-encoded): all fields kept.
    auto same = QrPayload::tryParse(QStringLiteral("quorvell://profile/P%201#quorvell_id=P%201&device_id=D"));
    EXPECT_EQ(same.deviceId, s("D"));

    // The fragment describes someone else: only the link's id.
    QrPayload onlyId;
    onlyId.profileId = s("P1");
    EXPECT_EQ(QrPayload::tryParse(web + QStringLiteral("#quorvell_id=P2&device_id=D")), onlyId);

    // A percent-encoded device id outside a link stays as it is.
    EXPECT_EQ(QrPayload::tryParse(QStringLiteral("device_id=dev%2F1")).deviceId, s("dev%2F1"));
    // An escape that is not UTF-8, or not an escape at all, stays undecoded.
    EXPECT_EQ(QrPayload::tryParse(web + QStringLiteral("#device_id=d%ff")).deviceId, s("d%ff"));
    EXPECT_EQ(QrPayload::tryParse(web + QStringLiteral("#device_id=d%zz")).deviceId, s("d%zz"));
    // A link whose part before the fragment does not parse is read as pairs of the whole text.
    EXPECT_FALSE(
        QrPayload::tryParse(QStringLiteral("https://") + host + QStringLiteral("/p/P 1#device_id=D")).profileId);
}

// Fragments are written by hand or by other programs: a raw space or "|" in
// them is no reason to lose the link's profile id or the other pairs.
TEST(QrPayload, ContactLinkFragmentIsReadTolerantly)
{
    const QString web = QStringLiteral("https://") + defaultContactLinkHosts().first() + QStringLiteral("/p/P1");
    const std::pair<QString, QrPayload> cases[] = {
        {web + QStringLiteral("#nickname=Ann Lee&device_id=D1"), {s("P1"), s("D1"), {}, s("Ann Lee"), {}}},
        {web + QStringLiteral("#device_id=D|1&ik_b64=IK"), {s("P1"), s("D|1"), s("IK"), {}, {}}},
        {QStringLiteral("quorvell://profile/P1#name=a|b c&srv=https://k.example/x y"),
            {s("P1"), {}, {}, s("a|b c"), s("https://k.example/x y")}},
        {web + QStringLiteral("#quorvell_id=P2 &device_id=D"), {s("P1"), {}, {}, {}, {}}},
    };
    for (const auto& [link, expected] : cases) {
        EXPECT_EQ(QrPayload::tryParse(link), expected) << link.toStdString();
    }
}

TEST(QrPayload, LinksThatAreNotContactLinksAreReadAsPairs)
{
    EXPECT_TRUE(QrPayload::tryParse(QStringLiteral("https://example.com/p/P1#device_id=D")).profileId == std::nullopt);
    const QString host = defaultContactLinkHosts().first();
    // A link host link naming no profile.
    auto p = QrPayload::tryParse(QStringLiteral("https://") + host + QStringLiteral("/about?x=1&profile_id=Q"));
    EXPECT_EQ(p.profileId, s("Q"));
}

TEST(ProfileShareUri, Table)
{
    const QString h = defaultContactLinkHosts().at(1);
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QStringLiteral("quorvell://profile/ P9 "), s("P9")},
        {QStringLiteral("quorvell://profile/"), std::nullopt},
        {QStringLiteral("quorvell://room/P9"), std::nullopt},
        {QStringLiteral("https://") + h.toUpper() + QStringLiteral("/Profiles/P9/x"), s("P9")},
        {QStringLiteral("https://") + h + QStringLiteral("/open/P9"), s("P9")},
        {QStringLiteral("https://") + h + QStringLiteral("/other/P9?id=Q"), s("Q")},
        {QStringLiteral("https://") + h + QStringLiteral("/P9?user=&profileId=Q"), s("Q")},
        {QStringLiteral("https://elsewhere.example/p/P9"), std::nullopt},
        {QStringLiteral("ftp://") + h + QStringLiteral("/p/P9"), std::nullopt},
    };
    for (const auto& [uri, id] : cases) {
        EXPECT_EQ(tryParseProfileShareUri(QUrl(uri)), id) << uri.toStdString();
    }
}

} // namespace
} // namespace quorvell
