#pragma once

// Where the end-to-end code draws its random bytes (keys, seeds, nonces).
// Production uses the operating system's generator; tests inject a scripted
// or seeded one so whole frames can be checked byte for byte.

#include "core/secret.h"

#include <QByteArray>

#include <cstddef>
#include <functional>

namespace quorvell {

using RandomBytesFn = std::function<QByteArray(size_t)>;
RandomBytesFn systemRandomBytes();

// Moves 32 drawn bytes into a secret and wipes the draw; a source that
// answers another length is a StateError.
SecretBytes<32> secret32From(QByteArray bytes);
inline SecretBytes<32> randomSecret32(const RandomBytesFn& random)
{
    return secret32From(random(32));
}

} // namespace quorvell
