#include "core/secret.h"

#include <sodium.h>

namespace quorvell {

void secureWipe(void* data, size_t size)
{
    if (data != nullptr && size > 0) {
        sodium_memzero(data, size);
    }
}

void secureWipe(QByteArray& bytes)
{
    if (!bytes.isEmpty()) {
        // detach() first so a shared copy elsewhere is not the one wiped.
        bytes.detach();
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    }
    bytes.clear();
}

bool constantTimeEquals(const void* a, const void* b, size_t n)
{
    return sodium_memcmp(a, b, n) == 0;
}

} // namespace quorvell
