// Against a real Secret Service (gnome-keyring). These tests run only inside
// scripts/with-test-keyring, which starts a private session bus and a fresh
// keyring in temporary folders; anywhere else they skip, so that a developer's
// own keyring is never written.

#include "security/keychain_accessibility_migration.h"
#include "security/qt_keychain_backend.h"
#include "security/secure_secrets.h"
#include "security_test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QUuid>

namespace quorvell::test {
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv("QUORVELL_TEST_SECRET_SERVICE") != "1") {
            const QByteArray reason = qgetenv("QUORVELL_TEST_SECRET_SERVICE_REASON");
            GTEST_SKIP() << "no test Secret Service: "
                         << (reason.isEmpty() ? QByteArray("run under scripts/with-test-keyring") : reason).constData();
        }
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            GTEST_SKIP() << "the Secret Service is not on the session bus";
        }
        service = QStringLiteral("quorvell-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        backend = std::make_shared<QtKeychainBackend>(service, 10000);
    }

    // Locks the default collection; gnome-keyring does this without a prompt.
    static void lockDefaultCollection()
    {
        auto msg = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
            QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
            QStringLiteral("Lock"));
        msg << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/aliases/default"))});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(msg, QDBus::Block, 10000);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

    QString service;
    std::shared_ptr<QtKeychainBackend> backend;
};

TEST_F(SecretServiceTest, WriteReadListAndDelete)
{
    const KeychainOptions target;
    runTask(backend->write(QStringLiteral("quorvell/a"), QStringLiteral("va"), target));
    runTask(backend->write(QStringLiteral("space/alt/quorvell/a"), QStringLiteral("vb é"), target));
    runTask(backend->write(QStringLiteral("quorvell/a"), QStringLiteral("va2"), target));
    EXPECT_EQ(runTask(backend->read(QStringLiteral("quorvell/a"), target)), QStringLiteral("va2"));
    EXPECT_EQ(runTask(backend->read(QStringLiteral("space/alt/quorvell/a"), target)), QStringLiteral("vb é"));
    EXPECT_FALSE(runTask(backend->read(QStringLiteral("quorvell/missing"), target)));

    const std::map<QString, QString> expected = {{QStringLiteral("quorvell/a"), QStringLiteral("va2")},
        {QStringLiteral("space/alt/quorvell/a"), QStringLiteral("vb é")}};
    EXPECT_EQ(runTask(backend->readAll(target)), expected);
    // The Secret Service has no older accessibility classes.
    KeychainOptions legacy;
    legacy.accessibility = KeychainAccessibility::afterFirstUnlock;
    EXPECT_TRUE(runTask(backend->readAll(legacy)).empty());

    runTask(backend->remove(QStringLiteral("quorvell/a"), target));
    runTask(backend->remove(QStringLiteral("quorvell/a"), target)); // already gone: no failure
    EXPECT_FALSE(runTask(backend->read(QStringLiteral("quorvell/a"), target)));
}

TEST_F(SecretServiceTest, SecretsLayerKeepsItsItemsInTheKeyring)
{
    RuntimeContext ctx;
    SerializedSecureStorage::installBackend(ctx, backend);
    auto secrets = SecureSecrets::create(ctx);
    const QString passphrase = runTask(secrets.getOrCreateDbPassphrase());
    EXPECT_EQ(passphrase.size(), 44);

    // A second runtime over the same keyring reads the same secret.
    RuntimeContext other;
    SerializedSecureStorage::installBackend(other, std::make_shared<QtKeychainBackend>(service, 10000));
    auto secrets2 = SecureSecrets::create(other);
    EXPECT_EQ(runTask(secrets2.requireExistingDbPassphrase()), passphrase);
    EXPECT_EQ(runTask(secrets2.readDbPassphraseWithReason()).value, passphrase);

    // No accessibility classes here: the migration finds nothing to move.
    KeychainAccessibilityMigration migration(ctx);
    EXPECT_EQ(runTask(migration.run()), 0);
    EXPECT_EQ(runTask(secrets.requireExistingDbPassphrase()), passphrase);
}

// Runs last: the test keyring stays locked afterwards.
TEST_F(SecretServiceTest, ZLockedKeyringIsReportedAsLockedNeverAsAbsent)
{
    const KeychainOptions target;
    runTask(backend->write(QStringLiteral("quorvell/db_passphrase_v1"), QStringLiteral("stored"), target));
    lockDefaultCollection();

    for (const QString& name :
        {QStringLiteral("quorvell/db_passphrase_v1"), QStringLiteral("quorvell/never_written")}) {
        try {
            runTask(backend->read(name, target));
            ADD_FAILURE() << "a locked keyring read as absent: " << name.toStdString();
        } catch (const KeychainException& e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(KeychainException::kLocked)) << e.toString().toStdString();
        }
    }
    EXPECT_THROW(runTask(backend->readAll(target)), KeychainException);

    RuntimeContext ctx;
    SerializedSecureStorage::installBackend(ctx, backend);
    auto secrets = SecureSecrets::create(ctx);
    EXPECT_EQ(runTask(secrets.readDbPassphraseWithReason()).reason, QStringLiteral("pe_keystore_locked"));
    // A locked keyring never leads to a new passphrase.
    EXPECT_THROW(runTask(secrets.getOrCreateDbPassphrase(), 30000), DbPassphraseUnavailable);
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

// Without any Secret Service (here: no session bus at all) a read must fail
// as "unavailable", never answer "no item".
TEST(QtKeychainWithoutSecretService, ReadIsUnavailableNeverAbsent)
{
    if (qEnvironmentVariableIsSet("QUORVELL_TEST_SECRET_SERVICE") || QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "a session bus is present; this checks the case without one";
    }
    QtKeychainBackend backend(QStringLiteral("quorvell-test-absent"), 5000);
    try {
        const auto value = runTask(backend.read(QStringLiteral("quorvell/db_passphrase_v1"), {}), 20000);
        ADD_FAILURE() << "read answered " << (value ? "a value" : "no item");
    } catch (const KeychainException& e) {
        EXPECT_TRUE(e.code().startsWith(QStringLiteral("keystore_"))) << e.toString().toStdString();
    }
}

} // namespace
} // namespace quorvell::test
