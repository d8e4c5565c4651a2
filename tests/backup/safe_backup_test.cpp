#include "backup/backup_envelope_p.h"
#include "backup/restore_error_classification.h"
#include "backup/safe_backup.h"
#include "backup/safe_backup_prefs.h"
#include "backup/safe_backup_regression_guard.h"
#include "backup_test_support.h"
#include "core/preferences_store.h"
#include "crypto/crypto_errors.h"
#include "security/secure_secrets.h"
#include "security/security_errors.h"
#include "support/coro_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::kGoodPassword;
using test::runTask;

const QString kPrefix = QString::fromLatin1(SafeBackupV1::kPrefix);

QString openFailure(const QString& password, const QString& payload)
{
    try {
        runTask(SafeBackupV1::decryptFromPayload(password, payload), 60000);
    } catch (const SecurityStateError& e) {
        return e.message();
    } catch (const crypto::AuthenticationError&) {
        return QStringLiteral("authentication");
    } catch (const std::exception& e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("opened");
}

TEST(SafeBackup, RoundTripThroughARealFile)
{
    const auto plain = test::samplePlain();
    const QString text = runTask(SafeBackupV1::encryptToPayload(kGoodPassword, plain), 60000);
    ASSERT_TRUE(text.startsWith(kPrefix));
    EXPECT_FALSE(text.contains(QLatin1Char('\n')));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("safe_backups/Quorvell_Backup_2026-12-17_0400.quorvell-backup"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8() + "\n");
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString read = QString::fromUtf8(f.readAll());

    const auto opened = runTask(SafeBackupV1::decryptFromPayload(kGoodPassword, read), 60000);
    EXPECT_EQ(opened.toJson(), plain.toJson());

    // The envelope carries the writer's count and the documented members.
    const auto env = parseJsonObject(*b64Decode(text.mid(kPrefix.size()).toLatin1(), B64::url));
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["iter"], 400000);
    EXPECT_EQ((*env)["kdf"], "pbkdf2-sha256");
    EXPECT_EQ(b64Decode((*env)["salt_b64"].get<std::string>())->size(), 16);
    EXPECT_EQ(b64Decode((*env)["nonce_b64"].get<std::string>())->size(), 12);
    EXPECT_EQ(b64Decode((*env)["mac_b64"].get<std::string>())->size(), 16);

    // Wrong password, a letter in another case: the cipher refuses, and the
    // restore screen calls it a wrong password.
    EXPECT_EQ(openFailure(QStringLiteral("correct-Horse#9"), read), QStringLiteral("authentication"));
    // A trailing blank is forgiven through the second attempt.
    EXPECT_EQ(openFailure(kGoodPassword + QStringLiteral(" "), read), QStringLiteral("opened"));

    // One flipped ciphertext byte.
    const QString tampered = test::rewriteEnvelope(text, kPrefix, [](Json& e) {
        QByteArray ct = *b64Decode(e["ciphertext_b64"].get<std::string>());
        ct[5] = static_cast<char>(ct[5] ^ 0x01);
        e["ciphertext_b64"] = b64EncodeStd(ct);
    });
    EXPECT_EQ(openFailure(kGoodPassword, tampered), QStringLiteral("authentication"));

    // Cut short: a failure (never a partial record), classified as an
    // invalid payload.
    const QString truncated = text.left(text.size() / 2);
    try {
        runTask(SafeBackupV1::decryptFromPayload(kGoodPassword, truncated), 60000);
        FAIL() << "a truncated backup opened";
    } catch (...) {
        EXPECT_EQ(classifyEncryptedRestoreError(std::current_exception()), EncryptedRestoreFailureKind::invalidPayload);
    }
}

TEST(SafeBackup, EnvelopeRefusals)
{
    const auto plain = test::samplePlain();
    const QByteArray body = dumpJsonBytes(plain.toJson());
    const backup_envelope::Texts texts{SafeBackupV1::kPrefix, "Not a safe backup", "Unsupported safe backup",
        "Unsupported safe backup PBKDF2 iteration count"};
    const QString at200k = backup_envelope::seal(texts, kGoodPassword, body, 200'000);

    EXPECT_EQ(openFailure(kGoodPassword, QStringLiteral("quorvell-recovery:v1:") + at200k.mid(kPrefix.size())),
        QStringLiteral("Not a safe backup"));
    EXPECT_EQ(openFailure(kGoodPassword, test::rewriteEnvelope(at200k, kPrefix, [](Json& e) { e["v"] = 2; })),
        QStringLiteral("Unsupported safe backup"));
    EXPECT_EQ(openFailure(kGoodPassword, test::rewriteEnvelope(at200k, kPrefix, [](Json& e) { e["iter"] = 199999; })),
        QStringLiteral("Unsupported safe backup PBKDF2 iteration count"));
    // A crafted count far above any writer's is refused before any
    // derivation, instead of holding a worker for hours.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(openFailure(kGoodPassword,
                  test::rewriteEnvelope(at200k, kPrefix, [](Json& e) { e["iter"] = 2'000'000'000'000LL; })),
        QStringLiteral("Unsupported safe backup PBKDF2 iteration count"));
    EXPECT_EQ(
        openFailure(kGoodPassword, test::rewriteEnvelope(at200k, kPrefix, [](Json& e) { e["iter"] = 10'000'001; })),
        QStringLiteral("Unsupported safe backup PBKDF2 iteration count"));
    EXPECT_LT(clock.elapsed(), 5000);
    // Without "iter" the reader takes 200,000; "kdf" is not read.
    EXPECT_EQ(openFailure(kGoodPassword,
                  test::rewriteEnvelope(at200k, kPrefix,
                      [](Json& e) {
                          e.erase("iter");
                          e["kdf"] = "scrypt";
                      })),
        QStringLiteral("opened"));
    EXPECT_TRUE(openFailure(kGoodPassword, test::rewriteEnvelope(at200k, kPrefix, [](Json& e) {
        e["salt_b64"] = 7;
    })).startsWith(QStringLiteral("other:")));
}

TEST(SafeBackup, ANonceOrTagOfTheWrongLengthIsAnInvalidPayloadNotAWrongPassword)
{
    const QString sealed = runTask(SafeBackupV1::encryptToPayload(kGoodPassword, test::samplePlain()), 60000);
    const auto cut = [](const char* member, int bytes) {
        return [member, bytes](
                   Json& e) { e[member] = b64EncodeStd(b64Decode(e[member].get<std::string>())->left(bytes)); };
    };
    const std::function<void(Json&)> damage[] = {cut("nonce_b64", 11), cut("mac_b64", 8), cut("mac_b64", 0),
        [](Json& e) { e["nonce_b64"] = b64EncodeStd(QByteArray(16, 'n')); }};
    for (const auto& edit : damage) {
        const QString damaged = test::rewriteEnvelope(sealed, kPrefix, edit);
        try {
            runTask(SafeBackupV1::decryptFromPayload(kGoodPassword, damaged), 60000);
            ADD_FAILURE() << "a damaged envelope opened";
        } catch (...) {
            EXPECT_EQ(
                classifyEncryptedRestoreError(std::current_exception()), EncryptedRestoreFailureKind::invalidPayload);
        }
    }
}

// A sealed record nesting 100,000 lists (it used to overflow the stack while
// opening) fails as a malformed record, which restore reports as an invalid
// backup, not a wrong password; the same record within the depth limit opens.
TEST(SafeBackup, ADeeplyNestedRecordIsAnInvalidBackup)
{
    const backup_envelope::Texts texts{SafeBackupV1::kPrefix, "Not a safe backup", "Unsupported safe backup",
        "Unsupported safe backup PBKDF2 iteration count"};
    const auto sealedWith = [&](int depth) {
        QByteArray body = dumpJsonBytes(test::samplePlain().toJson());
        body.chop(1); // the record's closing brace
        body += R"(,"unread_extra":)" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
        return backup_envelope::seal(texts, kGoodPassword, body, 200'000);
    };
    EXPECT_EQ(openFailure(kGoodPassword, sealedWith(63)), QStringLiteral("opened"));
    const QString deep = sealedWith(100'000);
    EXPECT_EQ(openFailure(kGoodPassword, deep), QStringLiteral("other: FormatError: payload is not a JSON object"));
    try {
        runTask(SafeBackupV1::decryptFromPayload(kGoodPassword, deep), 60000);
        ADD_FAILURE() << "opened";
    } catch (...) {
        EXPECT_EQ(classifyEncryptedRestoreError(std::current_exception()), EncryptedRestoreFailureKind::invalidPayload);
    }
}

TEST(SafeBackup, PolicyIsCheckedBeforeAnyWork)
{
    try {
        runTask(SafeBackupV1::encryptToPayload(QStringLiteral("short"), test::samplePlain()));
        FAIL();
    } catch (const SecurityStateError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Password must be at least 8 characters.")));
    }
}

TEST(SafeBackup, RecordReading)
{
    const Json base = test::samplePlain().toJson();
    // Reading a record that is moved in (as opening a backup does) must
    // give the same record or the same error as reading a copy.
    auto read = [&base](const std::function<void(Json&)>& edit) {
        Json j = base;
        edit(j);
        std::optional<SafeBackupPlainV1> moved;
        QString movedError;
        try {
            moved = SafeBackupPlainV1::fromJson(Json(j));
        } catch (const SecurityStateError& e) {
            movedError = e.message();
        }
        try {
            SafeBackupPlainV1 copied = SafeBackupPlainV1::fromJson(j);
            EXPECT_TRUE(moved && dumpJson(moved->toJson()) == dumpJson(copied.toJson()));
            return copied;
        } catch (const SecurityStateError& e) {
            EXPECT_EQ(movedError, e.message());
            throw;
        }
    };
    auto message = [&read](const std::function<void(Json&)>& edit) {
        try {
            read(edit);
        } catch (const SecurityStateError& e) {
            return e.message();
        }
        return QStringLiteral("read");
    };
    EXPECT_FALSE(read([](Json& j) {
        j["account_identity_seed_b64"] = b64EncodeStd(QByteArray(31, 'x'));
    }).accountIdentitySeedB64);
    EXPECT_FALSE(read([](Json& j) { j["account_identity_seed_b64"] = "%%%"; }).accountIdentitySeedB64);
    EXPECT_EQ(message([](Json& j) {
        j["contacts"].push_back(Json::object({{"display_name", "X"}}));
    }),
        QStringLiteral("Safe backup missing profile_id"));
    EXPECT_EQ(read([](Json& j) { j["contacts"].push_back("p_text"); }).contacts.size(), 2U);
    EXPECT_FALSE(read([](Json& j) { j["files_b64"] = Json::object(); }).filesB64);
    EXPECT_EQ(message([](Json& j) { j["files_b64"]["a.png"] = 3; }), QStringLiteral("Safe backup invalid files_b64"));
    EXPECT_EQ(message([](Json& j) { j["files_b64"]["../../.ssh/id"] = "AAAA"; }),
        QStringLiteral("Safe backup invalid files_b64 path"));
    const auto noCosmetics = read([](Json& j) { j["cosmetics"] = Json::object(); });
    EXPECT_FALSE(noCosmetics.cosmetics);
    EXPECT_FALSE(noCosmetics.toJson().contains("cosmetics"));
    EXPECT_EQ(message([](Json& j) { j["v"] = 2; }), QStringLiteral("Unsupported safe backup version: 2"));
    EXPECT_EQ(message([](Json& j) { j.erase("v"); }), QStringLiteral("Unsupported safe backup version: null"));
    EXPECT_EQ(
        message([](Json& j) { j["server_binding"] = " "; }), QStringLiteral("Safe backup missing server_binding"));
    EXPECT_EQ(message([](Json& j) { j["crypto_key_b64"] = "AAAA"; }), QStringLiteral("crypto key invalid"));
    EXPECT_EQ(message([](Json& j) { j["db_snapshot"]["events"] = "rows"; }),
        QStringLiteral("Safe backup invalid db_snapshot"));
    EXPECT_EQ(read([](Json&) {}).dbSnapshot->at("events").size(), 1U);
    EXPECT_FALSE(read([](Json& j) { j["db_snapshot"] = Json::array(); }).dbSnapshot);

    auto flag = [&read](Json value) {
        return read([&value](Json& j) {
            j["contacts"] = Json::array({Json::object({{"profile_id", "p"}, {"display_name", "N"}})});
            j["contacts"][0]["display_name_is_custom"] = value;
        })
            .contacts[0]
            .displayNameIsCustom;
    };
    EXPECT_EQ(flag(0), false);
    EXPECT_EQ(flag(2), true);
    EXPECT_EQ(flag("yes"), std::nullopt);
    const SafeBackupContactV1 noName{QStringLiteral("p"), std::nullopt, true};
    EXPECT_EQ(noName.toJson(), Json::object({{"profile_id", "p"}}));
}

TEST(SafeBackupPrefs, PortableKeysAndValues)
{
    const Json all = Json::parse(R"({"theme":"dark","device_id":"d1","pending_x":1,"last_meta_refresh_at":5,
        " font_scale ":1.5,"flags":["a","b"],"ints":[1,2],"count":3,"dev_symm_key_v1_b64":"c2VjcmV0"})");
    const Json collected = collectSafeBackupPrefs(all);
    EXPECT_EQ(collected, Json::parse(R"({"theme":{"t":"s","v":"dark"}," font_scale ":{"t":"d","v":1.5},
        "flags":{"t":"sl","v":["a","b"]},"count":{"t":"i","v":3}})"));
    EXPECT_EQ(decodeSafeBackupPrefValue(Json::parse(R"({"t":"i","v":2.9})")), Json(2));
    EXPECT_EQ(decodeSafeBackupPrefValue(Json::parse(R"({"t":"b","v":1})")), std::nullopt);
    EXPECT_EQ(decodeSafeBackupPrefValue(Json::parse(R"({"t":"sl","v":["a",1]})")), Json::parse(R"(["a"])"));
    // Restoring never writes a per-device or device-only key either.
    EXPECT_EQ(decodeSafeBackupPrefs(Json::parse(R"({"device_id":{"t":"s","v":"x"},
        "dev_symm_key_v1_b64":{"t":"s","v":"x"},"theme":{"t":"s","v":"light"}})")),
        Json::parse(R"({"theme":"light"})"));
}

// A backup made from a real preferences file never carries a device-only
// key (a secret kept in the preferences by older installations).
TEST(SafeBackupPrefs, BackupHoldsNoDeviceOnlyKey)
{
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("prefs.json")));
    const QString deviceOnly = QString::fromLatin1(SecureSecrets::kLegacyCryptoKeyPref);
    ASSERT_TRUE(SecureSecrets::isDeviceOnlyPreferenceKey(deviceOnly));
    store.setString(deviceOnly, QStringLiteral("c2VjcmV0LWtleS1ieXRlcw=="));
    store.setString(QStringLiteral("theme"), QStringLiteral("dark"));
    store.setBool(QStringLiteral("sounds_on"), true);

    const Json exported = exportablePreferences(store);
    EXPECT_FALSE(exported.contains(toStd(deviceOnly)));
    EXPECT_EQ(exported["theme"], "dark");

    auto plain = test::samplePlain();
    plain.prefsAll = collectSafeBackupPrefs(exported);
    const QString text = runTask(SafeBackupV1::encryptToPayload(kGoodPassword, plain), 60000);
    const auto opened = runTask(SafeBackupV1::decryptFromPayload(kGoodPassword, text), 60000);
    ASSERT_TRUE(opened.prefsAll);
    EXPECT_FALSE(opened.prefsAll->contains(toStd(deviceOnly)));
    EXPECT_TRUE(opened.prefsAll->contains("theme"));
    EXPECT_TRUE(opened.prefsAll->contains("sounds_on"));
    EXPECT_FALSE(dumpJson(opened.toJson()).find("c2VjcmV0LWtleS1ieXRlcw") != std::string::npos);
}

TEST(SafeBackupAccess, MintAndFromSalt)
{
    const auto a = runTask(BackupAccessV1::mint(kGoodPassword), 60000);
    const auto b = runTask(BackupAccessV1::mint(kGoodPassword), 60000);
    EXPECT_NE(a.saltB64, b.saltB64);
    EXPECT_NE(a.tokenB64, b.tokenB64);
    const auto again = runTask(BackupAccessV1::fromSalt(kGoodPassword, a.saltB64), 60000);
    EXPECT_EQ(again.tokenB64, a.tokenB64);
    EXPECT_EQ(again.verifierB64, a.verifierB64);
    EXPECT_EQ(*b64Decode(a.verifierB64), crypto::sha256(*b64Decode(a.tokenB64)));
    EXPECT_ANY_THROW(runTask(BackupAccessV1::fromSalt(kGoodPassword, QStringLiteral("not base64!"))));
}

// The key derivation is PBKDF2-HMAC-SHA256 (RFC 7914 section 11: the first
// 32 bytes of the 64-byte answers).
TEST(SafeBackupAccess, DerivationKnownAnswer)
{
    EXPECT_EQ(backup_envelope::deriveKey(1, QStringLiteral("passwd"), "salt").toHex(),
        QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));
    EXPECT_EQ(backup_envelope::deriveKey(80000, QStringLiteral("Password"), "NaCl").toHex(),
        QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"));
}

TEST(SafeBackupRegressionGuard, Refusals)
{
    EXPECT_TRUE(SafeBackupRegressionGuard::refusalReason(0, 10));
    EXPECT_FALSE(SafeBackupRegressionGuard::refusalReason(5, 10));
    EXPECT_EQ(SafeBackupRegressionGuard::refusalReason(4, 10),
        QStringLiteral("Skipped: this device now holds 4 messages but the last backup held 10. Refusing to overwrite "
                       "it automatically."));
    EXPECT_FALSE(SafeBackupRegressionGuard::refusalReason(3, 0));
    EXPECT_FALSE(SafeBackupRegressionGuard::firstOverwriteRefusal(0, true, 0, true));
    EXPECT_FALSE(SafeBackupRegressionGuard::firstOverwriteRefusal(0, false, std::nullopt, false));
    const auto second = SafeBackupRegressionGuard::firstOverwriteRefusal(49, true, 100, true);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->contains(QStringLiteral(" 100 ")) && second->contains(QStringLiteral(" 49.")));
    EXPECT_FALSE(SafeBackupRegressionGuard::firstOverwriteRefusal(50, true, 100, true));
    EXPECT_TRUE(SafeBackupRegressionGuard::firstOverwriteRefusal(500, false, 100, true)
                    ->contains(QStringLiteral("другим паролем")));
    const Json snap = Json::parse(R"({"events":[{},{}]})");
    EXPECT_EQ(SafeBackupRegressionGuard::eventsInSnapshot(&snap), 2);
    EXPECT_EQ(SafeBackupRegressionGuard::eventsInSnapshot(nullptr), std::nullopt);
}

} // namespace
} // namespace quorvell
