#include "crypto/random_source.h"

#include "crypto/primitives.h"

namespace quorvell {

RandomBytesFn systemRandomBytes()
{
    return [](size_t n) { return crypto::randomBytes(n); };
}

} // namespace quorvell
