#include "security/content_crypto_factory.h"

#include "core/secret.h"
#include "security/secure_secrets.h"

#include <stdexcept>

namespace quorvell {

QCoro::Task<std::unique_ptr<ContentCryptoProvider>> createContentCryptoProvider(
    SecureSecrets& secrets, bool allowCreation)
{
    SecretBuffer key = co_await secrets.getOrCreateCryptoKey(allowCreation);
    if (key.size() != SecretBytes<32>::size()) {
        throw std::runtime_error("content key has the wrong size");
    }
    co_return CryptoFactory::fromKey(SecretBytes<32>::fromBytes(key.data()));
}

} // namespace quorvell
