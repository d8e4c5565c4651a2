// Outside bytes through the ratchet wire readers and the prekey header
// reader: they may refuse, never crash.

#include "ratchet/session_v1.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        if (auto d = quorvell::RatchetWireV3::tryDecode(bytes)) {
            // The header bytes must be what the frame carried.
            if (d->headerBytes.size() + d->body.size() + 7 != bytes.size()) {
                __builtin_trap();
            }
            try {
                (void)quorvell::PrekeyHeaderV1::fromJson(d->header);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    try {
        (void)quorvell::RatchetWireV1::tryDecode(bytes);
    } catch (const std::exception&) {
    }
    return 0;
}
