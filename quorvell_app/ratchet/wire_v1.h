#pragma once

// Reader of the legacy "QKS1" frames; this system no longer writes them.

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvell {

enum class RatchetWireKindV1 { session = 0, prekey = 1 };
std::optional<RatchetWireKindV1> ratchetWireKindV1FromCode(int code);
QString toText(RatchetWireKindV1 kind); // "RatchetWireKindV1.session"

struct RatchetWireDecodedV1 {
    RatchetWireKindV1 kind;
    Json header;
    QByteArray body;
};

class RatchetWireV1 {
public:
    static constexpr char kMagic[] = "QKS1";
    // Same rules and failures as RatchetWireV3::tryDecode.
    static std::optional<RatchetWireDecodedV1> tryDecode(QByteArrayView bytes);
};

} // namespace quorvell
