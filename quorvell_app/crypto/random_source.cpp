#include "crypto/random_source.h"

#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"

namespace quorvell {

RandomBytesFn systemRandomBytes()
{
    return [](size_t n) { return crypto::randomBytes(n); };
}

SecretBytes<32> secret32From(QByteArray bytes)
{
    SecretBytes<32> s;
    const bool ok = SecretBytes<32>::fromByteArray(bytes, s);
    secureWipe(bytes);
    if (!ok) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    return s;
}

} // namespace quorvell
