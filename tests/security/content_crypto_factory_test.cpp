#include "security/content_crypto_factory.h"

#include "core/base64.h"
#include "core/secret.h"
#include "security/secure_secrets.h"
#include "security_test_support.h"

namespace quorvell::test {
namespace {

class ContentCryptoFactoryTest : public RuntimeTest {
protected:
    SecureSecrets secrets = SecureSecrets::create(ctx);
};

TEST_F(ContentCryptoFactoryTest, ProviderSealsUnderTheKeychainKey)
{
    auto provider = drive(createContentCryptoProvider(secrets, true));
    ASSERT_TRUE(provider);
    const QByteArray sealed = provider->encrypt(QByteArray("hello"));
    // A second provider from the same keychain item opens what the first sealed.
    auto again = drive(createContentCryptoProvider(secrets, false));
    EXPECT_EQ(again->decrypt(sealed), QByteArray("hello"));
}

// An older installation: content sealed under the key its preferences hold,
// none in the keychain. The store has content, so creation is not allowed.
TEST_F(ContentCryptoFactoryTest, OlderInstallationOpensItsContentWithTheLegacyKey)
{
    const QByteArray key(32, '\x5a');
    const QByteArray sealed
        = CryptoFactory::fromKey(SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(key.constData())))
              ->encrypt(QByteArray("history"));
    installPrefs().setString(
        QString::fromLatin1(SecureSecrets::kLegacyCryptoKeyPref), QString::fromLatin1(b64Encode(key)));
    auto provider = drive(createContentCryptoProvider(secrets, false));
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->decrypt(sealed), QByteArray("history"));
}

TEST_F(ContentCryptoFactoryTest, NoKeyAndNoCreationIsUnavailable)
{
    EXPECT_THROW(drive(createContentCryptoProvider(secrets, false)), ContentKeyUnavailable);
}

} // namespace
} // namespace quorvell::test
