#include "security/serialized_secure_storage.h"

#include "security_test_support.h"

namespace quorvell::test {
namespace {

using Op = InMemoryKeychainBackend::Op;

TEST(SerializedSecureStorageScoping, NamesTable)
{
    const QString alt = QStringLiteral("space/alt/");
    struct Case {
        const char* name;
        bool global;
    };
    const Case cases[] = {
        {"quorvell/crypto_key_v1_b64", false},
        {"quorvell/db_passphrase_v1", false},
        {"quorvell/app_lock_secret_v1", true},
        {"quorvell/app_lock_secret_v1/personal", true},
        {"quorvell/lock_attempts_v1", true},
        {"quorvell/lock_attempts_v1/x", true},
        // Begins with a global name but goes on without "/".
        {"quorvell/app_lock_secret_v1x", false},
        {"quorvell/app_lock_secret_v1_personal", false},
        {"quorvell/device_keys_v1/p/d", false},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SerializedSecureStorage::isGlobalKey(name), c.global);
        EXPECT_EQ(SerializedSecureStorage::scopedKey(QString(), name), name);
        EXPECT_EQ(SerializedSecureStorage::scopedKey(alt, name), c.global ? name : alt + name);
    }
}

class SerializedSecureStorageTest : public RuntimeTest { };

TEST_F(SerializedSecureStorageTest, AlternateSpaceAsksBackendForPrefixedNamesExceptGlobalOnes)
{
    SerializedSecureStorage storage(ctx);
    SerializedSecureStorage::setKeyScopePrefix(ctx, QStringLiteral("space/alt/"));
    drive(storage.write(QStringLiteral("quorvell/crypto_key_v1_b64"), QStringLiteral("k")));
    drive(storage.write(QStringLiteral("quorvell/app_lock_secret_v1/personal"), QStringLiteral("lock")));
    EXPECT_EQ(keychain->value(QStringLiteral("space/alt/quorvell/crypto_key_v1_b64")), QStringLiteral("k"));
    EXPECT_EQ(keychain->value(QStringLiteral("quorvell/app_lock_secret_v1/personal")), QStringLiteral("lock"));
    EXPECT_FALSE(keychain->value(QStringLiteral("quorvell/crypto_key_v1_b64")));

    keychain->clearCalls();
    drive(storage.read(QStringLiteral("quorvell/crypto_key_v1_b64")));
    drive(storage.remove(QStringLiteral("quorvell/lock_attempts_v1")));
    ASSERT_EQ(keychain->calls().size(), 2u);
    EXPECT_EQ(keychain->calls()[0].name, QStringLiteral("space/alt/quorvell/crypto_key_v1_b64"));
    EXPECT_EQ(keychain->calls()[1].name, QStringLiteral("quorvell/lock_attempts_v1"));
    EXPECT_EQ(keychain->calls()[0].accessibility, KeychainAccessibility::afterFirstUnlockThisDevice);
}

TEST_F(SerializedSecureStorageTest, ReadAllPerSpace)
{
    keychain->setItem(QStringLiteral("quorvell/crypto_key_v1_b64"), QStringLiteral("main"));
    keychain->setItem(QStringLiteral("space/alt/quorvell/crypto_key_v1_b64"), QStringLiteral("alt"));
    keychain->setItem(QStringLiteral("quorvell/app_lock_secret_v1/app"), QStringLiteral("lock"));
    SerializedSecureStorage storage(ctx);

    const auto mainAll = drive(storage.readAll());
    EXPECT_EQ(mainAll.size(), 3u);
    EXPECT_EQ(mainAll.at(QStringLiteral("space/alt/quorvell/crypto_key_v1_b64")), QStringLiteral("alt"));

    SerializedSecureStorage::setKeyScopePrefix(ctx, QStringLiteral("space/alt/"));
    const auto altAll = drive(storage.readAll());
    const std::map<QString, QString> expected = {
        {QStringLiteral("quorvell/crypto_key_v1_b64"), QStringLiteral("alt")},
        {QStringLiteral("quorvell/app_lock_secret_v1/app"), QStringLiteral("lock")},
    };
    EXPECT_EQ(altAll, expected);
}

TEST_F(SerializedSecureStorageTest, FailuresPassThroughUnchanged)
{
    keychain->failNext(Op::read, {}, platformFailure("keystore_locked", "locked", "d"));
    SerializedSecureStorage storage(ctx);
    try {
        drive(storage.read(QStringLiteral("quorvell/x")));
        FAIL() << "no failure";
    } catch (const KeychainException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("keystore_locked"));
        EXPECT_EQ(e.toString(), QStringLiteral("KeychainException(keystore_locked, locked, d)"));
    }
}

} // namespace
} // namespace quorvell::test
