// Outside bytes through the end-to-end payload decoder: a payload that
// decodes must encode and decode again to the same events.

#include "models/e2e_payload_v1.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const auto payload = quorvell::E2ePayloadV1::decode(bytes);
        const QByteArray again = payload.encode();
        const auto second = quorvell::E2ePayloadV1::decode(again);
        if (second.events.size() != payload.events.size() || second.encode() != again) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
