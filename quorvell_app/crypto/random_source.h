#pragma once

// Where the end-to-end code draws its random bytes (keys, seeds, nonces).
// Production uses the operating system's generator; tests inject a scripted
// or seeded one so whole frames can be checked byte for byte.

#include <QByteArray>

#include <cstddef>
#include <functional>

namespace quorvell {

using RandomBytesFn = std::function<QByteArray(size_t)>;
RandomBytesFn systemRandomBytes();

} // namespace quorvell
