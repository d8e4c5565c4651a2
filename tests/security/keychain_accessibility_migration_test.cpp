#include "security/keychain_accessibility_migration.h"

#include "security_test_support.h"

namespace quorvell::test {
namespace {

using Op = InMemoryKeychainBackend::Op;
using A = KeychainAccessibility;

TEST(KeychainMigrationOrder, OrderKeysTable)
{
    const QStringList in = {
        QStringLiteral("quorvell/db_passphrase_v1"),
        QStringLiteral("quorvell/support_reply_seed_v1_b64"),
        QStringLiteral("other/item"),
        QStringLiteral("quorvell/crypto_key_v1_b64"),
        QStringLiteral("quorvell/crypto_key_v1_b64__mig_tdo_v1"),
        QStringLiteral("quorvell/Zeta"),
        QStringLiteral("quorvell/support_reply_seed_v1_b64"),
    };
    EXPECT_EQ(KeychainAccessibilityMigration::orderKeys(in),
        (QStringList{QStringLiteral("quorvell/Zeta"), QStringLiteral("quorvell/crypto_key_v1_b64"),
            QStringLiteral("quorvell/support_reply_seed_v1_b64"), QStringLiteral("quorvell/db_passphrase_v1")}));
    EXPECT_TRUE(KeychainAccessibilityMigration::orderKeys({QStringLiteral("quorvellx/a")}).isEmpty());
}

class KeychainMigrationTest : public RuntimeTest {
protected:
    KeychainAccessibilityMigration migration{ctx};

    QStringList outcomes() const
    {
        QStringList out;
        for (const auto& line : logLines) {
            const auto at = line.indexOf(QStringLiteral("outcome="));
            if (line.contains(QStringLiteral("event=keychain.migrate")) && at >= 0) {
                out << line.mid(at + 8).section(QLatin1Char(' '), 0, 0);
            }
        }
        return out;
    }
};

TEST_F(KeychainMigrationTest, NothingLegacyAnswersZeroWithoutReadingItems)
{
    keychain->setItem(QStringLiteral("quorvell/crypto_key_v1_b64"), QStringLiteral("k"));
    EXPECT_EQ(drive(migration.run()), 0);
    EXPECT_EQ(drive(migration.remainingLegacyCount()), 0);
    EXPECT_EQ(keychain->countCalls(Op::read), 0);
    EXPECT_EQ(keychain->countCalls(Op::readAll), 6);
}

TEST_F(KeychainMigrationTest, MovesEveryLegacyItemPassphraseLast)
{
    keychain->setItem(QStringLiteral("quorvell/db_passphrase_v1"), QStringLiteral("pp"), A::afterFirstUnlock);
    keychain->setItem(QStringLiteral("quorvell/support_reply_seed_v1_b64"), QStringLiteral("seed"), A::unlocked);
    keychain->setItem(QStringLiteral("quorvell/crypto_key_v1_b64"), QStringLiteral("ck"), A::unlockedThisDevice);
    keychain->setItem(QStringLiteral("foreign/item"), QStringLiteral("x"), A::unlocked);
    keychain->setItem(QStringLiteral("quorvell/empty"), QString(), A::unlocked);
    EXPECT_EQ(drive(migration.remainingLegacyCount()), 4);

    EXPECT_EQ(drive(migration.run()), 3);
    EXPECT_EQ(outcomes(),
        (QStringList{QStringLiteral("migrated"), QStringLiteral("absent"), QStringLiteral("migrated"),
            QStringLiteral("migrated")}));
    QStringList writes;
    for (const auto& c : keychain->calls()) {
        if (c.op == Op::write && !c.name.endsWith(QStringLiteral("__mig_tdo_v1"))) {
            writes << c.name;
        }
    }
    EXPECT_EQ(writes,
        (QStringList{QStringLiteral("quorvell/crypto_key_v1_b64"), QStringLiteral("quorvell/support_reply_seed_v1_b64"),
            QStringLiteral("quorvell/db_passphrase_v1")}));
    for (const char* name :
        {"quorvell/db_passphrase_v1", "quorvell/support_reply_seed_v1_b64", "quorvell/crypto_key_v1_b64"}) {
        EXPECT_EQ(keychain->item(QString::fromLatin1(name))->accessibility, A::afterFirstUnlockThisDevice) << name;
    }
    EXPECT_EQ(keychain->value(QStringLiteral("quorvell/db_passphrase_v1")), QStringLiteral("pp"));
    EXPECT_EQ(keychain->item(QStringLiteral("foreign/item"))->accessibility, A::unlocked);
    for (const auto& [name, item] : keychain->items()) {
        EXPECT_FALSE(name.endsWith(QStringLiteral("__mig_tdo_v1"))) << name.toStdString();
    }
    EXPECT_EQ(drive(migration.remainingLegacyCount()), 1); // the empty one stays
}

TEST_F(KeychainMigrationTest, InterruptedMoveIsRecoveredFromItsMarker)
{
    // An earlier run wrote the marker and lost the item.
    keychain->setItem(QStringLiteral("quorvell/crypto_key_v1_b64"), QString(), A::unlocked);
    keychain->setItem(QStringLiteral("quorvell/crypto_key_v1_b64__mig_tdo_v1"), QStringLiteral("saved"));
    // A marker beside an intact item is left for the move to replace.
    keychain->setItem(QStringLiteral("quorvell/profile_secret_v1_b64/p"), QStringLiteral("live"), A::unlocked);
    keychain->setItem(
        QStringLiteral("quorvell/profile_secret_v1_b64/p__mig_tdo_v1"), QStringLiteral("stale"), A::unlocked);

    EXPECT_EQ(drive(migration.run()), 2);
    EXPECT_EQ(
        outcomes(), (QStringList{QStringLiteral("recovered"), QStringLiteral("migrated"), QStringLiteral("migrated")}));
    EXPECT_EQ(keychain->value(QStringLiteral("quorvell/crypto_key_v1_b64")), QStringLiteral("saved"));
    EXPECT_EQ(keychain->value(QStringLiteral("quorvell/profile_secret_v1_b64/p")), QStringLiteral("live"));
    EXPECT_FALSE(keychain->value(QStringLiteral("quorvell/crypto_key_v1_b64__mig_tdo_v1")));
    EXPECT_FALSE(keychain->value(QStringLiteral("quorvell/profile_secret_v1_b64/p__mig_tdo_v1")));
}

TEST_F(KeychainMigrationTest, FailuresBecomeOutcomesAndKeepTheValue)
{
    const QString name = QStringLiteral("quorvell/crypto_key_v1_b64");
    const QString marker = name + QStringLiteral("__mig_tdo_v1");
    struct Case {
        const char* outcome;
        std::function<void(InMemoryKeychainBackend&)> inject;
        bool markerStays;
    };
    const Case cases[] = {
        {"read_failed", [&](auto& k) { k.failNext(Op::read, name, platformFailure("keystore_locked")); }, false},
        {"backup_failed", [&](auto& k) { k.failNext(Op::write, marker, platformFailure("keychain_error")); }, false},
        {"write_failed", [&](auto& k) { k.failNext(Op::write, name, platformFailure("keychain_error")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        keychain->setItem(name, QStringLiteral("value"), A::unlocked);
        keychain->setItem(marker, QString());
        logLines.clear();
        c.inject(*keychain);
        EXPECT_EQ(drive(migration.run()), 0);
        EXPECT_EQ(outcomes().value(outcomes().size() - 1), QString::fromLatin1(c.outcome));
        EXPECT_EQ(keychain->value(name), QStringLiteral("value"));
        EXPECT_EQ(keychain->value(marker).value_or(QString()).isEmpty(), !c.markerStays);
        keychain->setItem(marker, QString());
    }
}

TEST_F(KeychainMigrationTest, FailingListingIsSkipped)
{
    keychain->setItem(QStringLiteral("quorvell/a"), QStringLiteral("1"), A::unlocked);
    keychain->failNext(Op::readAll, {}, platformFailure("keystore_locked"));
    EXPECT_EQ(drive(migration.discover()), QStringList{QStringLiteral("quorvell/a")});
}

} // namespace
} // namespace quorvell::test
