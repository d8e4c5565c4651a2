#include "ratchet/wire_v1.h"

#include "ratchet/wire_v3.h"

namespace quorvell {

std::optional<RatchetWireKindV1> ratchetWireKindV1FromCode(int code)
{
    switch (code) {
    case 0:
        return RatchetWireKindV1::session;
    case 1:
        return RatchetWireKindV1::prekey;
    default:
        return std::nullopt;
    }
}

QString toText(RatchetWireKindV1 kind)
{
    return kind == RatchetWireKindV1::session ? QStringLiteral("RatchetWireKindV1.session")
                                              : QStringLiteral("RatchetWireKindV1.prekey");
}

std::optional<RatchetWireDecodedV1> RatchetWireV1::tryDecode(QByteArrayView bytes)
{
    auto raw = wire_detail::decodeFrame(kMagic, bytes);
    if (!raw) {
        return std::nullopt;
    }
    return RatchetWireDecodedV1{
        *ratchetWireKindV1FromCode(raw->kindCode), std::move(raw->header), std::move(raw->body)};
}

} // namespace quorvell
