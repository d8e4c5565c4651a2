#include "backup/backup_envelope_p.h"
#include "backup/recovery_kit.h"
#include "backup_test_support.h"
#include "crypto/crypto_errors.h"
#include "security/security_errors.h"
#include "support/coro_test.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::kGoodPassword;
using test::runTask;

const QString kKitPrefix = QString::fromLatin1(RecoveryKitV1::kPrefix);

QString openKitFailure(const QString& password, const QString& payload)
{
    try {
        runTask(RecoveryKitV1::decryptFromPayload(password, payload), 60000);
    } catch (const SecurityStateError& e) {
        return e.message();
    } catch (const crypto::AuthenticationError&) {
        return QStringLiteral("authentication");
    }
    return QStringLiteral("opened");
}

TEST(RecoveryKit, RoundTrip)
{
    const auto kit = test::sampleKit();
    const QString text = runTask(RecoveryKitV1::encryptToPayload(kGoodPassword, kit), 60000);
    ASSERT_TRUE(text.startsWith(kKitPrefix));
    const auto env = parseJsonObject(*b64Decode(text.mid(kKitPrefix.size()).toLatin1(), B64::url));
    EXPECT_EQ((*env)["iter"], 200000);
    const auto opened = runTask(
        RecoveryKitV1::decryptFromPayload(kGoodPassword, QStringLiteral("\n ") + text + QStringLiteral(" ")), 60000);
    EXPECT_EQ(opened.toJson(), kit.toJson());
    EXPECT_EQ(openKitFailure(QStringLiteral("  ") + kGoodPassword, text), QStringLiteral("opened"));
    EXPECT_EQ(openKitFailure(QStringLiteral("Correct-Horse#8"), text), QStringLiteral("authentication"));
    EXPECT_EQ(openKitFailure(kGoodPassword, QStringLiteral("quorvell-safe:v1:") + text.mid(kKitPrefix.size())),
        QStringLiteral("Not a recovery kit"));
    EXPECT_EQ(
        openKitFailure(kGoodPassword, test::rewriteEnvelope(text, kKitPrefix, [](Json& e) { e["iter"] = 100000; })),
        QStringLiteral("Unsupported recovery kit PBKDF2 iteration count"));
    EXPECT_EQ(
        openKitFailure(kGoodPassword, test::rewriteEnvelope(text, kKitPrefix, [](Json& e) { e["iter"] = 50'000'000; })),
        QStringLiteral("Unsupported recovery kit PBKDF2 iteration count"));
    EXPECT_EQ(openKitFailure(kGoodPassword, test::rewriteEnvelope(text, kKitPrefix, [](Json& e) { e.erase("iter"); })),
        QStringLiteral("opened"));
    EXPECT_THROW(runTask(RecoveryKitV1::encryptToPayload(QStringLiteral("weak"), kit)), SecurityStateError);
}

TEST(RecoveryKit, RecordReading)
{
    const Json base = test::sampleKit().toJson();
    auto message = [&base](const std::function<void(Json&)>& edit) {
        Json j = base;
        edit(j);
        try {
            RecoveryKitPlainV1::fromJson(j);
        } catch (const SecurityStateError& e) {
            return e.message();
        }
        return QStringLiteral("read");
    };
    EXPECT_EQ(
        message([](Json& j) { j.erase("server_binding"); }), QStringLiteral("Recovery kit missing server_binding"));
    EXPECT_EQ(message([](Json& j) { j["server_binding"] = "keys=https://k.example;relay=https://"; }),
        QStringLiteral("Recovery kit invalid server_binding"));
    EXPECT_EQ(message([](Json& j) { j["v"] = 1.0; }), QStringLiteral("read"));
    EXPECT_EQ(message([](Json& j) { j["v"] = "1"; }), QStringLiteral("Unsupported recovery kit version: 1"));
    Json longSeed = base;
    longSeed["account_identity_seed_b64"] = b64EncodeStd(QByteArray(64, 's'));
    const auto read = RecoveryKitPlainV1::fromJson(longSeed);
    EXPECT_FALSE(read.accountIdentitySeedB64);
    EXPECT_FALSE(read.toJson().contains("account_identity_seed_b64"));
}

} // namespace
} // namespace quorvell
