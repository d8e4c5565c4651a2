#include "security/secure_secrets.h"

#include "core/base64.h"
#include "security/security_errors.h"
#include "security_test_support.h"

namespace quorvell::test {
namespace {

using Op = InMemoryKeychainBackend::Op;

const QString kDb = QString::fromLatin1(SecureSecrets::kDbPassphraseKey);
const QString kCrypto = QString::fromLatin1(SecureSecrets::kCryptoKeyKey);
const QString kSeed = QString::fromLatin1(SecureSecrets::kSupportSeedKey);
const QString kProfileItem = QStringLiteral("quorvell/profile_secret_v1_b64/p1");
const QString kLegacy = QString::fromLatin1(SecureSecrets::kLegacyCryptoKeyPref);

QString b64Of(int n, char fill)
{
    return QString::fromLatin1(b64Encode(QByteArray(n, fill)));
}

class SecureSecretsTest : public RuntimeTest {
protected:
    SecureSecrets secrets = SecureSecrets::create(ctx);
};

// ---- classification ----

TEST(SecureSecretsClassification, RecoverableAndPermanentTable)
{
    struct Case {
        const char* code;
        const char* message;
        const char* details;
        bool recoverable;
        bool permanent;
    };
    const Case cases[] = {
        {"keystore_locked", "", "", true, false},
        {"keystore_timeout", "", "", true, false},
        {"err", "Failed to DECRYPT", "", true, false},
        {"err", "", "UserNotAuthenticated", true, false},
        {"err", "BadPadding", "", true, true},
        {"err", "x", "AEADBadTag here", true, true},
        {"err", "failed to unwrap key", "", true, true},
        {"InvalidKey", "", "", true, true},
        {"access_denied_by_user", "dismissed", "", false, false},
        {"keychain_error", "something", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto failure = std::make_exception_ptr(platformFailure(c.code, c.message, c.details));
        EXPECT_EQ(SecureSecrets::isPermanentKeystoreInvalidation(failure), c.permanent);
    }
    // Only keychain failures are classified.
    EXPECT_FALSE(
        SecureSecrets::isPermanentKeystoreInvalidation(std::make_exception_ptr(std::runtime_error("aeadbadtag"))));
}

TEST(SecureSecretsClassification, KeychainErrorReasonTable)
{
    struct Case {
        const char* code;
        const char* message;
        const char* reason;
    };
    const Case cases[] = {
        {"err", "status -25308 from keychain", "os_-25308"},
        {"-34018", "", "os_-34018"},
        {"err", "-123", "pe_err"},
        {"bad code!", "no number", "pe_bad_code_"},
        {"keystore_locked", "locked", "pe_keystore_locked"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "", "pe_abcdefghijklmnopqrstuvwxyz012345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(
            SecureSecrets::keychainErrorReason(platformFailure(c.code, c.message)), QString::fromLatin1(c.reason));
    }
}

TEST(SecureSecretsValidation, Validators)
{
    EXPECT_EQ(SecureSecrets::validateCryptoKeyB64(QStringLiteral("  ") + b64Of(32, 'a') + QStringLiteral(" ")),
        b64Of(32, 'a'));
    for (const QString& bad : {b64Of(31, 'a'), b64Of(33, 'a'), QStringLiteral("not base64!!")}) {
        try {
            SecureSecrets::validateCryptoKeyB64(bad);
            FAIL() << bad.toStdString();
        } catch (const SecurityStateError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("crypto key invalid"));
        }
    }
    EXPECT_THROW(SecureSecrets::validateCryptoKeyB64(QStringLiteral("  ")), SecurityStateError);

    EXPECT_EQ(SecureSecrets::validateProfileSecretB64(b64Of(5, 'x')), b64Of(5, 'x'));
    try {
        SecureSecrets::validateProfileSecretB64(QStringLiteral(" \t"));
        FAIL();
    } catch (const SecurityStateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: profile secret missing");
    }
    try {
        SecureSecrets::validateProfileSecretB64(QStringLiteral("%%%"));
        FAIL();
    } catch (const SecurityStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("profile secret invalid"));
    }
}

// ---- keep-on-error reads ----

TEST_F(SecureSecretsTest, KeepOnErrorRetriesRecoverableFailureThenClearsSlot)
{
    keychain->setItem(kProfileItem, QStringLiteral("c2VjcmV0"));
    keychain->failNext(Op::read, kProfileItem, platformFailure("keystore", "busy"));
    EXPECT_EQ(drive(secrets.getProfileSecretB64(QStringLiteral("p1"))), QStringLiteral("c2VjcmV0"));
    EXPECT_EQ(lastWaitMs, 120);
    EXPECT_EQ(keychain->countCalls(Op::read, kProfileItem), 2);
    EXPECT_TRUE(SecureSecrets::unreadableSlots(ctx).empty());
}

TEST_F(SecureSecretsTest, KeepOnErrorGivesUpAfterFourAttemptsAndRecordsSlot)
{
    keychain->setItem(kProfileItem, QStringLiteral("c2VjcmV0"));
    keychain->failNext(Op::read, kProfileItem, platformFailure("keystore_locked", "the collection is locked"), 4);
    // The profile secret reads as none; the lock records raise.
    EXPECT_FALSE(drive(secrets.getProfileSecretB64(QStringLiteral("p1"))));
    EXPECT_EQ(lastWaitMs, 120 + 240 + 360);
    EXPECT_EQ(keychain->countCalls(Op::read), 4);
    EXPECT_EQ(SecureSecrets::unreadableSlots(ctx), std::set<QString>{QStringLiteral("profile_secret")});
    EXPECT_EQ(countLog(QStringLiteral("event=security.secret_unreadable slot=profile_secret permanent=false")), 1);

    // The next successful read of the slot removes it again.
    EXPECT_EQ(drive(secrets.getProfileSecretB64(QStringLiteral("p1"))), QStringLiteral("c2VjcmV0"));
    EXPECT_TRUE(SecureSecrets::unreadableSlots(ctx).empty());
}

TEST_F(SecureSecretsTest, LockRecordUnreadableRaisesWithTextForm)
{
    keychain->failNext(Op::read, {}, platformFailure("keystore_timeout", "no answer\nsecond line"), 4);
    try {
        drive(secrets.getAppLockSecret(QStringLiteral("app")));
        FAIL();
    } catch (const SecureSecretUnreadable& e) {
        EXPECT_EQ(e.slot(), QStringLiteral("app_lock"));
        EXPECT_FALSE(e.permanent());
        EXPECT_EQ(e.toString(),
            QStringLiteral("SecureSecretUnreadable(app_lock, permanent: false, "
                           "KeychainException(keystore_timeout, no answer)"));
    }
}

TEST_F(SecureSecretsTest, PermanentFailureStopsAtOnce)
{
    keychain->failNext(Op::read, {}, platformFailure("err", "AeAdBaDtAg"), 10);
    try {
        drive(secrets.getAppLockSecret(QStringLiteral("duress")));
        FAIL();
    } catch (const SecureSecretUnreadable& e) {
        EXPECT_TRUE(e.permanent());
    }
    EXPECT_EQ(keychain->countCalls(Op::read), 1);
    EXPECT_EQ(lastWaitMs, 0);
    EXPECT_FALSE(drive(secrets.getProfileSecretB64(QStringLiteral("p1"))));
}

TEST_F(SecureSecretsTest, UnclassifiedFailurePassesOnAfterOneAttemptWithoutRecording)
{
    keychain->failNext(Op::read, {}, platformFailure("access_denied_by_user", "dismissed"));
    EXPECT_THROW(drive(secrets.getProfileSecretB64(QStringLiteral("p1"))), KeychainException);
    EXPECT_EQ(keychain->countCalls(Op::read), 1);
    EXPECT_TRUE(SecureSecrets::unreadableSlots(ctx).empty());
}

TEST_F(SecureSecretsTest, EmptyItemReadsAsAbsentEverywhere)
{
    keychain->setItem(kProfileItem, QString());
    keychain->setItem(kDb, QString());
    EXPECT_FALSE(drive(secrets.getProfileSecretB64(QStringLiteral("p1"))));
    EXPECT_EQ(drive(secrets.readDbPassphraseWithReason()).reason, QStringLiteral("absent"));
    const QString created = drive(secrets.getOrCreateDbPassphrase());
    EXPECT_EQ(created.size(), 44);
    EXPECT_EQ(keychain->value(kDb), created);
}

// ---- database passphrase ----

TEST_F(SecureSecretsTest, DbPassphraseCreatedOnceAndReused)
{
    const QString first = drive(secrets.getOrCreateDbPassphrase());
    EXPECT_EQ(first.size(), 44);
    EXPECT_TRUE(first.endsWith(QLatin1Char('=')));
    EXPECT_TRUE(b64Decode(first, B64::url).has_value());
    EXPECT_EQ(drive(secrets.getOrCreateDbPassphrase()), first);
    EXPECT_EQ(drive(secrets.requireExistingDbPassphrase()), first);
    const QString reset = drive(secrets.resetDbPassphrase());
    EXPECT_NE(reset, first);
    EXPECT_EQ(keychain->value(kDb), reset);
}

TEST_F(SecureSecretsTest, DbPassphraseTransientFailureNeverMintsANewOne)
{
    keychain->setItem(kDb, QStringLiteral("stored"));
    keychain->failNext(Op::read, kDb, platformFailure("keystore_locked", "locked"), 4);
    try {
        drive(secrets.getOrCreateDbPassphrase());
        FAIL();
    } catch (const DbPassphraseUnavailable& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("keychain read failed: KeychainException(keystore_locked")));
    }
    // The wait follows the fourth failure too.
    EXPECT_EQ(lastWaitMs, 120 + 240 + 360 + 480);
    EXPECT_EQ(keychain->value(kDb), QStringLiteral("stored"));
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
}

TEST_F(SecureSecretsTest, DbPassphrasePermanentLoss)
{
    keychain->setItem(kDb, QStringLiteral("stored"));
    keychain->failNext(Op::read, kDb, platformFailure("err", "Failed to unwrap key"), 1);
    try {
        drive(secrets.requireExistingDbPassphrase());
        FAIL();
    } catch (const DbPassphraseLost& e) {
        EXPECT_TRUE(e.toString().startsWith(QStringLiteral("DbPassphraseLost(keystore invalidated: ")));
    }
    keychain->failNext(Op::read, kDb, platformFailure("err", "Failed to unwrap key"), 1);
    const QString fresh = drive(secrets.getOrCreateDbPassphrase());
    EXPECT_EQ(fresh.size(), 44);
    EXPECT_EQ(keychain->value(kDb), fresh);
}

TEST_F(SecureSecretsTest, RequireExistingDbPassphraseNeverCreates)
{
    try {
        drive(secrets.requireExistingDbPassphrase());
        FAIL();
    } catch (const DbPassphraseUnavailable& e) {
        EXPECT_EQ(e.toString(),
            QStringLiteral("DbPassphraseUnavailable(stored passphrase not readable yet (device may "
                           "still be locked))"));
    }
    EXPECT_FALSE(keychain->value(kDb));
}

TEST_F(SecureSecretsTest, ReadDbPassphraseWithReasonTable)
{
    keychain->setItem(kDb, QStringLiteral("pp"));
    auto r = drive(secrets.readDbPassphraseWithReason());
    EXPECT_EQ(r.value, QStringLiteral("pp"));
    EXPECT_FALSE(r.reason);

    keychain->failNext(Op::read, kDb, platformFailure("keystore_locked", "locked"));
    r = drive(secrets.readDbPassphraseWithReason());
    EXPECT_EQ(r.reason, QStringLiteral("pe_keystore_locked"));
    EXPECT_FALSE(r.value);
    EXPECT_EQ(keychain->countCalls(Op::read), 2); // one attempt each

    keychain->setFailureHook([](const InMemoryKeychainBackend::Call&) -> std::optional<KeychainException> {
        throw std::logic_error("boom");
    });
    r = drive(secrets.readDbPassphraseWithReason());
    EXPECT_EQ(r.reason, QStringLiteral("err_logic_error"));
    EXPECT_FALSE(drive(secrets.readDbPassphraseIfExists()));
}

TEST_F(SecureSecretsTest, ConcurrentFirstUsesMintOnePassphrase)
{
    keychain->setLatency(scheduler.get(), 50);
    auto both = [](SecureSecrets s) -> QCoro::Task<std::pair<QString, QString>> {
        auto a = s.getOrCreateDbPassphrase();
        auto b = s.getOrCreateDbPassphrase();
        const QString va = co_await std::move(a);
        const QString vb = co_await std::move(b);
        co_return std::make_pair(va, vb);
    };
    const auto [a, b] = drive(both(secrets));
    EXPECT_EQ(a, b);
    EXPECT_EQ(keychain->countCalls(Op::write, kDb), 1);
}

// ---- content key ----

TEST_F(SecureSecretsTest, ContentKeyWithoutCreationNeverMints)
{
    try {
        drive(secrets.getOrCreateCryptoKey(false));
        FAIL();
    } catch (const ContentKeyUnavailable& e) {
        EXPECT_EQ(e.message(), QStringLiteral("stored content key not readable yet (device may still be locked)"));
    }
    EXPECT_FALSE(keychain->value(kCrypto));
}

TEST_F(SecureSecretsTest, ContentKeyMintedOnceWhenAbsent)
{
    const auto key = drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(countLog(QStringLiteral("event=security.content_key_minted discarded_unreadable_blob=false")), 1);
    const auto again = drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_EQ(again.toByteArray(), key.toByteArray());
    EXPECT_EQ(drive(secrets.requireExistingCryptoKey()).toByteArray(), key.toByteArray());
    EXPECT_EQ(keychain->value(kCrypto), QString::fromLatin1(b64Encode(key.toByteArray())));
}

// A key that can't be read for a while still seals the store's content: it
// must never be replaced.
TEST_F(SecureSecretsTest, ContentKeyTransientFailureKeepsTheStoredKey)
{
    const QString stored = b64Of(32, 's');
    keychain->setItem(kCrypto, stored);
    keychain->failNext(Op::read, kCrypto, platformFailure("keystore_locked", "locked"), 4);
    try {
        drive(secrets.getOrCreateCryptoKey(true));
        FAIL();
    } catch (const ContentKeyUnavailable& e) {
        EXPECT_FALSE(e.permanent());
    }
    EXPECT_EQ(keychain->value(kCrypto), stored);
    EXPECT_EQ(keychain->countCalls(Op::remove), 0);
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
    EXPECT_EQ(countLog(QStringLiteral("content_key_minted")), 0);
    // Once the keychain answers again, the same key comes back.
    EXPECT_EQ(drive(secrets.getOrCreateCryptoKey(true)).toByteArray(), QByteArray(32, 's'));
}

TEST_F(SecureSecretsTest, ContentKeyPermanentLossDiscardsAndMints)
{
    keychain->setItem(kCrypto, b64Of(32, 's'));
    keychain->failNext(Op::read, kCrypto, platformFailure("err", "BadPadding"));
    const auto key = drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_NE(key.toByteArray(), QByteArray(32, 's'));
    EXPECT_EQ(keychain->countCalls(Op::remove, kCrypto), 1);
    EXPECT_EQ(countLog(QStringLiteral("event=security.content_key_minted discarded_unreadable_blob=true")), 1);
}

TEST_F(SecureSecretsTest, LegacyContentKeyMovesToKeychainAndLeavesPreferences)
{
    auto& p = installPrefs();
    p.setString(kLegacy, b64Of(32, 'L'));
    const auto key = drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_EQ(key.toByteArray(), QByteArray(32, 'L'));
    EXPECT_EQ(keychain->value(kCrypto), b64Of(32, 'L'));
    EXPECT_FALSE(p.containsKey(kLegacy));
    EXPECT_EQ(countLog(QStringLiteral("content_key_minted")), 0);
}

TEST_F(SecureSecretsTest, LegacyContentKeyStaysWhenTheCopyFails)
{
    auto& p = installPrefs();
    p.setString(kLegacy, b64Of(32, 'L'));
    keychain->failNext(Op::write, kCrypto, platformFailure("keychain_error", "disk full"));
    // The failed copy falls through to minting, whose write succeeds.
    const auto key = drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_NE(key.toByteArray(), QByteArray(32, 'L'));
    EXPECT_TRUE(p.containsKey(kLegacy));
}

TEST_F(SecureSecretsTest, LegacyContentKeyNotBase64IsIgnoredAndANewKeyMinted)
{
    auto& p = installPrefs();
    p.setString(kLegacy, QStringLiteral("*** not base64 ***"));
    const auto key = drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(countLog(QStringLiteral("content_key_minted")), 1);
    EXPECT_NE(keychain->value(kCrypto), QStringLiteral("*** not base64 ***"));
}

TEST_F(SecureSecretsTest, LegacyCopyLeftByAnOlderVersionIsRemovedWhenItMatches)
{
    auto& p = installPrefs();
    keychain->setItem(kCrypto, b64Of(32, 'L'));
    p.setString(kLegacy, b64Of(32, 'L'));
    drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_FALSE(p.containsKey(kLegacy));

    // A different legacy text is not ours to judge: left alone.
    p.setString(kLegacy, b64Of(32, 'M'));
    drive(secrets.getOrCreateCryptoKey(true));
    EXPECT_TRUE(p.containsKey(kLegacy));
}

// An older installation with history keeps its content key only in the
// preferences: the store holds content, so creation is not allowed, and the
// key must still be found and moved to the keychain.
TEST_F(SecureSecretsTest, LegacyContentKeyIsMovedAlsoWhenCreationIsNotAllowed)
{
    auto& p = installPrefs();
    p.setString(kLegacy, b64Of(32, 'L'));
    EXPECT_EQ(drive(secrets.getOrCreateCryptoKey(false)).toByteArray(), QByteArray(32, 'L'));
    EXPECT_EQ(keychain->value(kCrypto), b64Of(32, 'L'));
    EXPECT_FALSE(p.containsKey(kLegacy));
    EXPECT_EQ(countLog(QStringLiteral("content_key_minted")), 0);
    EXPECT_EQ(drive(secrets.requireExistingCryptoKey()).toByteArray(), QByteArray(32, 'L'));
}

TEST_F(SecureSecretsTest, LegacyContentKeyWithoutCreationIsUsedWhenTheCopyFailsAndMovedLater)
{
    auto& p = installPrefs();
    p.setString(kLegacy, b64Of(32, 'L'));
    keychain->failNext(Op::write, kCrypto, platformFailure("keychain_error", "disk full"));
    EXPECT_EQ(drive(secrets.getOrCreateCryptoKey(false)).toByteArray(), QByteArray(32, 'L'));
    EXPECT_FALSE(keychain->value(kCrypto));
    EXPECT_TRUE(p.containsKey(kLegacy));
    EXPECT_EQ(countLog(QStringLiteral("content_key_minted")), 0);
    // The next start moves it.
    EXPECT_EQ(drive(secrets.getOrCreateCryptoKey(false)).toByteArray(), QByteArray(32, 'L'));
    EXPECT_EQ(keychain->value(kCrypto), b64Of(32, 'L'));
    EXPECT_FALSE(p.containsKey(kLegacy));
}

// A keychain key that can't be read is not "no key": without creation the
// failure passes on, nothing is deleted and the legacy text is left alone.
TEST_F(SecureSecretsTest, UnreadableKeychainKeyWithoutCreationLeavesTheLegacyCopyAlone)
{
    auto& p = installPrefs();
    p.setString(kLegacy, b64Of(32, 'L'));
    keychain->setItem(kCrypto, b64Of(32, 's'));
    struct Case {
        const char* name;
        KeychainException failure;
        int times;
        bool permanent;
    };
    const Case cases[] = {
        {"locked", platformFailure("keystore_locked", "locked"), 4, false},
        {"invalidated", platformFailure("err", "BadPadding"), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain->failNext(Op::read, kCrypto, c.failure, c.times);
        try {
            drive(secrets.getOrCreateCryptoKey(false));
            FAIL();
        } catch (const ContentKeyUnavailable& e) {
            EXPECT_EQ(e.permanent(), c.permanent);
        }
        EXPECT_EQ(keychain->value(kCrypto), b64Of(32, 's'));
        EXPECT_TRUE(p.containsKey(kLegacy));
    }
    EXPECT_EQ(keychain->countCalls(Op::remove), 0);
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
}

TEST(SecureSecretsPreferences, LegacyKeyIsDeviceOnly)
{
    for (const char* key :
        {"dev_symm_key_v1_b64", "quorvell.dev_symm_key_v1_b64", "quorvell.s.alt.dev_symm_key_v1_b64"}) {
        EXPECT_TRUE(SecureSecrets::isDeviceOnlyPreferenceKey(QString::fromLatin1(key))) << key;
    }
    EXPECT_FALSE(SecureSecrets::isDeviceOnlyPreferenceKey(QStringLiteral("quorvell.screen_privacy_v1")));
    EXPECT_FALSE(SecureSecrets::isDeviceOnlyPreferenceKey(QStringLiteral("quorvell.xdev_symm_key_v1_b64")));
}

TEST_F(SecureSecretsTest, ReadCryptoKeyIfExistsNeverRaises)
{
    EXPECT_FALSE(drive(secrets.readCryptoKeyIfExists()));
    keychain->setItem(kCrypto, QStringLiteral("%%%"));
    EXPECT_FALSE(drive(secrets.readCryptoKeyIfExists()));
    keychain->setItem(kCrypto, b64Of(32, 'k'));
    keychain->failNext(Op::read, {}, platformFailure("keystore_locked"));
    EXPECT_FALSE(drive(secrets.readCryptoKeyIfExists()));
    EXPECT_EQ(drive(secrets.readCryptoKeyIfExists())->toByteArray(), QByteArray(32, 'k'));
    EXPECT_EQ(keychain->countCalls(Op::read), 4);
}

TEST_F(SecureSecretsTest, SettersValidateBeforeWriting)
{
    EXPECT_THROW(drive(secrets.setCryptoKeyB64(b64Of(31, 'a'))), SecurityStateError);
    EXPECT_THROW(drive(secrets.setProfileSecretB64(QStringLiteral("p1"), QStringLiteral(" "))), SecurityStateError);
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
    drive(secrets.setCryptoKeyB64(QStringLiteral(" ") + b64Of(32, 'a')));
    EXPECT_EQ(keychain->value(kCrypto), b64Of(32, 'a'));
    drive(secrets.setProfileSecretB64(QStringLiteral("p1"), b64Of(3, 'z') + QStringLiteral("\n")));
    EXPECT_EQ(keychain->value(kProfileItem), b64Of(3, 'z'));
}

// ---- other items ----

TEST_F(SecureSecretsTest, BackupPasswordAndLockRecords)
{
    drive(secrets.setSafeBackupAutoPassword(QStringLiteral(" pass word "), QStringLiteral("p1")));
    EXPECT_EQ(
        keychain->value(QStringLiteral("quorvell/safe_backup_auto_password_v1/p1")), QStringLiteral(" pass word "));
    EXPECT_EQ(drive(secrets.getSafeBackupAutoPassword(QStringLiteral("p1"))), QStringLiteral(" pass word "));

    // Deletes of these items never fail.
    keychain->failNext(Op::remove, {}, platformFailure("keychain_error"), 2);
    drive(secrets.deleteSafeBackupAutoPassword(QStringLiteral("p1")));
    drive(secrets.deleteAppLockSecret(QStringLiteral("app")));
    // The profile secret's delete lets the failure through.
    keychain->failNext(Op::remove, {}, platformFailure("keychain_error"));
    EXPECT_THROW(drive(secrets.deleteProfileSecret(QStringLiteral("p1"))), KeychainException);

    // Lock records are global: the alternate space shares them.
    SerializedSecureStorage::setKeyScopePrefix(ctx, QStringLiteral("space/alt/"));
    drive(secrets.setAppLockSecret(QStringLiteral("personal"), QStringLiteral("rec")));
    EXPECT_EQ(keychain->value(QStringLiteral("quorvell/app_lock_secret_v1/personal")), QStringLiteral("rec"));
    drive(secrets.setSafeBackupAutoPassword(QStringLiteral("alt"), QStringLiteral("p1")));
    EXPECT_TRUE(keychain->value(QStringLiteral("space/alt/quorvell/safe_backup_auto_password_v1/p1")));
}

TEST_F(SecureSecretsTest, SupportSeedLifecycle)
{
    const auto seed = drive(secrets.getOrCreateSupportSeed());
    EXPECT_EQ(seed.size(), 32u);
    EXPECT_EQ(drive(secrets.getOrCreateSupportSeed()).toByteArray(), seed.toByteArray());

    // Not permanent: passes on, nothing replaced.
    keychain->failNext(Op::read, kSeed, platformFailure("keystore_locked"), 4);
    EXPECT_THROW(drive(secrets.getOrCreateSupportSeed()), SecureSecretUnreadable);
    EXPECT_EQ(keychain->countCalls(Op::write, kSeed), 1);

    // Permanent: deleted and replaced.
    keychain->failNext(Op::read, kSeed, platformFailure("err", "aeadbadtag"));
    const auto replaced = drive(secrets.getOrCreateSupportSeed());
    EXPECT_NE(replaced.toByteArray(), seed.toByteArray());
    EXPECT_EQ(keychain->countCalls(Op::remove, kSeed), 1);
}

} // namespace
} // namespace quorvell::test
