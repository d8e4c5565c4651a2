#include "backup/social_recovery.h"
#include "backup_test_support.h"
#include "crypto/crypto_errors.h"
#include "support/coro_test.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>

namespace quorvell {
namespace {

using test::runTask;

std::vector<GuardianRelease> releasesOf(
    const SocialRecoverySetup& setup, const RecoveryKitPlainV1& kit, int t, int64_t version, std::vector<int> which)
{
    std::vector<GuardianRelease> out;
    for (int i : which) {
        out.push_back(
            GuardianRelease{QStringLiteral("nonce1234"), kit.profileId, version, t, setup.sharesB64[i], setup.blobB64});
    }
    return out;
}

QString recoverCode(std::vector<GuardianRelease> releases)
{
    try {
        runTask(SocialRecovery::recover(std::move(releases)));
    } catch (const SocialRecoveryException& e) {
        return e.code();
    }
    return QStringLiteral("recovered");
}

TEST(SocialRecovery, WordListIsFixedAndWellFormed)
{
    const auto& words = SocialRecovery::wordList();
    ASSERT_EQ(words.size(), 256U);
    std::set<std::string> distinct;
    static const QRegularExpression form(QStringLiteral("^[a-z]{3,8}$"));
    for (const char* w : words) {
        EXPECT_TRUE(form.match(QLatin1String(w)).hasMatch()) << w;
        distinct.insert(w);
    }
    EXPECT_EQ(distinct.size(), 256U);
    // Pinned: every installation must derive the same words from a code.
    EXPECT_EQ(QLatin1String(words.front()), QLatin1String("acorn"));
    EXPECT_EQ(QLatin1String(words.back()), QLatin1String("zephyr"));
}

TEST(SocialRecovery, CheckWordsAreStableAndFollowTheCode)
{
    const RecoveryRequestCode code{QStringLiteral("p_owner"), QStringLiteral("AbCdEfGh12345678")};
    const auto words = runTask(SocialRecovery::checkWords(code.encode()));
    ASSERT_EQ(words.size(), 4);
    EXPECT_EQ(words, runTask(SocialRecovery::checkWords(code.encode())));
    const RecoveryRequestCode other{QStringLiteral("p_owner"), QStringLiteral("AbCdEfGh12345679")};
    EXPECT_NE(words, runTask(SocialRecovery::checkWords(other.encode())));
}

TEST(SocialRecovery, SetupAndRecoverWithAnyThresholdOfGuardians)
{
    const auto kit = test::sampleKit();
    const auto setup = runTask(SocialRecovery::createSetup(4, kit, QStringLiteral("Auto#Pass1"), 3, 2));
    ASSERT_EQ(setup.sharesB64.size(), 4);
    for (const auto& s : setup.sharesB64) {
        EXPECT_EQ(s.size(), 44);
    }
    for (const std::vector<int>& which : {std::vector<int>{0, 1, 2}, {3, 1, 0}, {2, 3, 1, 0}}) {
        const auto result = runTask(SocialRecovery::recover(releasesOf(setup, kit, 3, 2, which)));
        EXPECT_EQ(result.kit.toJson(), kit.toJson());
        EXPECT_EQ(result.safeBackupAutoPassword, QStringLiteral("Auto#Pass1"));
    }
    const auto noPassword = runTask(SocialRecovery::createSetup(2, kit, std::nullopt, 2, 1));
    EXPECT_FALSE(runTask(SocialRecovery::recover(releasesOf(noPassword, kit, 2, 1, {1, 0}))).safeBackupAutoPassword);
}

TEST(SocialRecovery, RecoverRefusals)
{
    const auto kit = test::sampleKit();
    const auto setup = runTask(SocialRecovery::createSetup(3, kit, std::nullopt, 2, 5));
    EXPECT_EQ(recoverCode({}), QStringLiteral("no_shares"));

    auto mixed = releasesOf(setup, kit, 2, 5, {0, 1});
    mixed[1].version = 4;
    EXPECT_EQ(recoverCode(mixed), QStringLiteral("mixed_sets"));

    auto sameX = releasesOf(setup, kit, 2, 5, {0, 0});
    EXPECT_EQ(recoverCode(sameX), QStringLiteral("not_enough_shares"));

    auto badShare = releasesOf(setup, kit, 2, 5, {0, 1});
    badShare[1].shareB64 = QStringLiteral("AAAA");
    EXPECT_EQ(recoverCode(badShare), QStringLiteral("bad_share"));

    auto tampered = releasesOf(setup, kit, 2, 5, {0, 1});
    QByteArray blob = *b64Decode(tampered[0].blobB64, B64::standard);
    blob[blob.size() - 1] = static_cast<char>(blob[blob.size() - 1] ^ 1);
    for (auto& r : tampered) {
        r.blobB64 = QString::fromLatin1(b64Encode(blob));
    }
    EXPECT_EQ(recoverCode(tampered), QStringLiteral("auth_failed"));

    // Same version, another owner: the associated data differs.
    auto otherOwner = releasesOf(setup, kit, 2, 5, {0, 1});
    for (auto& r : otherOwner) {
        r.ownerProfileId = QStringLiteral("p_someone_else");
    }
    EXPECT_EQ(recoverCode(otherOwner), QStringLiteral("auth_failed"));

    auto shortBlob = releasesOf(setup, kit, 2, 5, {0, 1});
    for (auto& r : shortBlob) {
        r.blobB64 = QString::fromLatin1(b64Encode(QByteArray(39, 'x')));
    }
    EXPECT_EQ(recoverCode(shortBlob), QStringLiteral("bad_blob"));
}

TEST(SocialRecovery, SetupArgumentErrors)
{
    const auto kit = test::sampleKit();
    EXPECT_THROW(runTask(SocialRecovery::createSetup(6, kit, std::nullopt, 2, 1)), crypto::ArgumentError);
    try {
        runTask(SocialRecovery::createSetup(3, kit, std::nullopt, 4, 1));
        FAIL();
    } catch (const crypto::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "threshold must be in [2, 3]");
    }
}

TEST(SocialRecovery, RequestCodes)
{
    const auto code = RecoveryRequestCode::generate(QStringLiteral("p_owner"));
    EXPECT_EQ(code.nonce.size(), 16);
    const auto parsed = RecoveryRequestCode::tryParse(QStringLiteral("  ") + code.encode() + QStringLiteral("\n"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->profileId, code.profileId);
    EXPECT_EQ(parsed->nonce, code.nonce);
    const QString longId(129, QLatin1Char('a'));
    for (const QString& bad : {QStringLiteral("quorvell://recover#p_owner.Abc1234"),
             QStringLiteral("quorvell://recover#") + longId + QStringLiteral(".Abcd12345"),
             QStringLiteral("quorvell://room#p_owner.Abcd12345"), QStringLiteral("quorvell://recover#p_ownerAbcd12345"),
             QStringLiteral("quorvell://recover#.Abcd12345"), QStringLiteral("quorvell://recover#p_owner."),
             QStringLiteral("https://recover#p_owner.Abcd12345")}) {
        EXPECT_FALSE(RecoveryRequestCode::tryParse(bad)) << bad.toStdString();
    }
    EXPECT_TRUE(RecoveryRequestCode::tryParse(QStringLiteral("quorvell://recover#p.o:w-n_er.Abcd1234")));
}

TEST(SocialRecovery, RecordParsing)
{
    const Json share = Json::parse(R"({"v":1,"owner_profile_id":" p_owner ","version":2,"t":2,"n":3,
        "share_b64":"AAA=","blob_b64":"BBB="})");
    const auto parsed = GuardianShare::tryParse(share);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ownerProfileId, QStringLiteral("p_owner"));
    EXPECT_EQ(parsed->ownerName, QString());
    Json tooMany = share;
    tooMany["n"] = 6;
    EXPECT_FALSE(GuardianShare::tryParse(tooMany));
    Json wrongType = share;
    wrongType["share_b64"] = 5;
    EXPECT_ANY_THROW(GuardianShare::tryParse(wrongType));

    Json release = share;
    release["nonce"] = std::string(64, 'n');
    EXPECT_TRUE(GuardianRelease::tryParse(release));
    release["nonce"] = std::string(65, 'n');
    EXPECT_FALSE(GuardianRelease::tryParse(release));
    release["nonce"] = "n";
    release["t"] = 6;
    EXPECT_FALSE(GuardianRelease::tryParse(release));
    // The release reads only the share's own members: other nested members
    // are not its business, and a nested value where a share member belongs
    // is still the share's type failure.
    release["t"] = 2;
    release["extra"] = Json::parse(R"({"a":[[[{"b":[]}]]]})");
    EXPECT_TRUE(GuardianRelease::tryParse(release));
    release["share_b64"] = Json::parse(R"({"a":[1]})");
    EXPECT_ANY_THROW(GuardianRelease::tryParse(release));

    const auto empty = SocialRecoveryGuardiansState::fromJson(Json::object());
    EXPECT_EQ(empty.version, 0);
    EXPECT_EQ(empty.t, 2);
    EXPECT_TRUE(empty.guardians.empty());
    EXPECT_FALSE(empty.ready());
    const auto state = SocialRecoveryGuardiansState::fromJson(Json::parse(
        R"({"version":1,"t":2,"guardians":[{"profile_id":"a","status":"accepted"},{"profile_id":" "},
        {"profile_id":"b"},{"profile_id":"c","status":"accepted"}]})"));
    ASSERT_EQ(state.guardians.size(), 3U);
    EXPECT_EQ(state.guardians[1].status, QStringLiteral("sent"));
    EXPECT_TRUE(state.ready());
}

} // namespace
} // namespace quorvell
