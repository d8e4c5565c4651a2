#include "security/account_identity.h"

#include "core/base64.h"
#include "security/security_errors.h"
#include "security_test_support.h"

namespace quorvell::test {
namespace {

using Op = InMemoryKeychainBackend::Op;

class AccountIdentityTest : public RuntimeTest {
protected:
    AccountIdentity identity = AccountIdentity::create(ctx);
    const QString item = QStringLiteral("quorvell/account_identity_v1/prof");
};

TEST(AccountIdentityCertificate, MessageAndVerification)
{
    EXPECT_EQ(AccountIdentity::deviceCertificateMessage(QStringLiteral("D"), QStringLiteral("K"), QStringLiteral("P")),
        QByteArray("quorvell-device-cert-v1|P|D|K"));

    // RFC 8032 test 1 seed: a known key pair.
    const QByteArray seed = *hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const QString seedB64 = QString::fromLatin1(b64Encode(seed));
    const QString pub = AccountIdentity::publicKeyB64FromSeed(seedB64);
    EXPECT_EQ(*b64Decode(pub), *hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    EXPECT_THROW(AccountIdentity::publicKeyB64FromSeed(QStringLiteral("AAAA")), SecurityStateError);
}

TEST_F(AccountIdentityTest, SignedCertificateBindsProfileDeviceAndKey)
{
    const QString seed = drive(identity.ensureSeedB64(QStringLiteral("prof")));
    const QString pub = AccountIdentity::publicKeyB64FromSeed(seed);
    const auto cert
        = drive(identity.signDeviceCertificate(QStringLiteral("D"), QStringLiteral("K"), QStringLiteral("prof")));
    ASSERT_TRUE(cert);
    EXPECT_TRUE(AccountIdentity::verifyDeviceCertificate(
        pub, *cert, QStringLiteral("D"), QStringLiteral("K"), QStringLiteral("prof")));
    struct Case {
        const char* device;
        const char* key;
        const char* profile;
    };
    const Case wrong[] = {{"E", "K", "prof"}, {"D", "K ", "prof"}, {"D", "K", "prof "}, {"D ", "K", "prof"}};
    for (const auto& c : wrong) {
        EXPECT_FALSE(AccountIdentity::verifyDeviceCertificate(
            pub, *cert, QString::fromLatin1(c.device), QString::fromLatin1(c.key), QString::fromLatin1(c.profile)));
    }
}

TEST_F(AccountIdentityTest, VerificationNeverRaises)
{
    const QString seed = drive(identity.ensureSeedB64(QStringLiteral("prof")));
    const QString pub = AccountIdentity::publicKeyB64FromSeed(seed);
    const QString cert
        = *drive(identity.signDeviceCertificate(QStringLiteral("D"), QStringLiteral("K"), QStringLiteral("prof")));
    const QString key33 = QString::fromLatin1(b64Encode(QByteArray(33, 'k')));
    const QString sig63 = QString::fromLatin1(b64Encode(QByteArray(63, 's')));
    const std::pair<QString, QString> cases[] = {
        {key33, cert},
        {pub, sig63},
        {QStringLiteral("  "), cert},
        {pub, QStringLiteral("not base64 !")},
        {pub, QString()},
    };
    for (const auto& [k, c] : cases) {
        EXPECT_FALSE(AccountIdentity::verifyDeviceCertificate(
            k, c, QStringLiteral("D"), QStringLiteral("K"), QStringLiteral("prof")));
    }
}

TEST_F(AccountIdentityTest, ConcurrentEnsureSharesOneCreation)
{
    keychain->setLatency(scheduler.get(), 40);
    auto both = [](AccountIdentity id) -> QCoro::Task<std::pair<QString, QString>> {
        auto a = id.ensureSeedB64(QStringLiteral("prof"));
        auto b = id.ensureSeedB64(QStringLiteral("  prof "));
        const QString va = co_await std::move(a);
        const QString vb = co_await std::move(b);
        co_return std::make_pair(va, vb);
    };
    const auto [a, b] = drive(both(identity));
    EXPECT_EQ(a, b);
    EXPECT_EQ(keychain->countCalls(Op::write), 1);
    EXPECT_EQ(keychain->value(item), a);
    EXPECT_EQ(b64Decode(a)->size(), 32);
}

TEST_F(AccountIdentityTest, FailedCreationIsTriedAgainByTheNextCall)
{
    keychain->failNext(Op::write, {}, platformFailure("keystore_locked"));
    EXPECT_THROW(drive(identity.ensureSeedB64(QStringLiteral("prof"))), KeychainException);
    const QString seed = drive(identity.ensureSeedB64(QStringLiteral("prof")));
    EXPECT_EQ(keychain->value(item), seed);
}

TEST_F(AccountIdentityTest, InvalidStoredSeedReadsAsNoneAndIsReplaced)
{
    const QString shortSeed = QString::fromLatin1(b64Encode(QByteArray(31, 'x')));
    keychain->setItem(item, shortSeed);
    EXPECT_FALSE(drive(identity.loadSeedB64(QStringLiteral("prof"))));
    EXPECT_FALSE(
        drive(identity.signDeviceCertificate(QStringLiteral("D"), QStringLiteral("K"), QStringLiteral("prof"))));
    const QString fresh = drive(identity.ensureSeedB64(QStringLiteral("prof")));
    EXPECT_NE(fresh, shortSeed);
    EXPECT_EQ(drive(identity.loadSeedB64(QStringLiteral(" prof"))), fresh);
}

TEST_F(AccountIdentityTest, ArgumentsAndImport)
{
    EXPECT_FALSE(drive(identity.loadSeedB64(QStringLiteral(" "))));
    EXPECT_TRUE(keychain->calls().empty());
    for (auto call : {0, 1}) {
        try {
            if (call == 0) {
                drive(identity.ensureSeedB64(QStringLiteral("")));
            } else {
                // The profile id is checked before the seed.
                drive(identity.importSeedB64(QStringLiteral(" "), QStringLiteral("bad")));
            }
            FAIL();
        } catch (const SecurityArgumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("account identity requires a profile id"));
        }
    }
    try {
        drive(identity.importSeedB64(QStringLiteral("prof"), QStringLiteral("AAAA")));
        FAIL();
    } catch (const SecurityStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("account identity seed is invalid"));
    }
    EXPECT_EQ(keychain->countCalls(Op::write), 0);
    const QString seed = QString::fromLatin1(b64Encode(QByteArray(32, 'q')));
    drive(identity.importSeedB64(QStringLiteral(" prof "), QStringLiteral(" ") + seed));
    EXPECT_EQ(keychain->value(item), seed);
}

} // namespace
} // namespace quorvell::test
