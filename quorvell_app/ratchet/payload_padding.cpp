#include "ratchet/payload_padding.h"

namespace quorvell {

int64_t paddedPayloadLength(int64_t length)
{
    if (length < 1) {
        return length;
    }
    for (int64_t bucket : {160, 512, 1024, 2048, 4096}) {
        if (bucket >= length) {
            return bucket;
        }
    }
    return ((length + 4095) / 4096) * 4096;
}

QByteArray padPayloadForWire(const QByteArray& payload)
{
    if (payload.isEmpty() || payload.front() != '{' || payload.back() != '}') {
        return payload;
    }
    const int64_t target = paddedPayloadLength(payload.size());
    if (payload.size() >= target) {
        return payload;
    }
    QByteArray out = payload;
    out.append(static_cast<qsizetype>(target - payload.size()), ' ');
    return out;
}

} // namespace quorvell
