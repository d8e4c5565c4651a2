#include "security/content_crypto_factory.h"

#include "security/secure_secrets.h"
#include "security_test_support.h"

namespace quorvell::test {
namespace {

class ContentCryptoFactoryTest : public SecurityFixture {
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

TEST_F(ContentCryptoFactoryTest, NoKeyAndNoCreationIsUnavailable)
{
    EXPECT_THROW(drive(createContentCryptoProvider(secrets, false)), ContentKeyUnavailable);
}

} // namespace
} // namespace quorvell::test
