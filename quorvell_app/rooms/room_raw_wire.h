#pragma once

#include "models/e2e_payload_v1.h"

#include <QByteArray>

#include <optional>

namespace quorvell {

// The byte string the relay fans out for a room message sealed once with
// the sender's key: "QKR1" and the compact JSON of the "gmsg" event.
struct RoomRawWire {
    static QByteArray encode(const RoomMessageEventV1& event);
    // The event, only when well formed and signed; never throws.
    static std::optional<RoomMessageEventV1> tryDecode(const QByteArray& bytes);
    static bool looksLike(const QByteArray& bytes);
};

} // namespace quorvell
