#pragma once

// Fills JSON payload texts up to a few fixed sizes with blanks before they are
// encrypted, so ciphertext lengths reveal less. Receivers need no unpadding:
// the JSON reader skips trailing blanks.

#include <QByteArray>

#include <cstdint>

namespace quorvell {

// 160, 512, 1024, 2048, 4096, then the next multiple of 4096; x below 1 is x.
int64_t paddedPayloadLength(int64_t length);
// Only texts that begin with '{' and end with '}' are padded.
QByteArray padPayloadForWire(const QByteArray& payload);

} // namespace quorvell
