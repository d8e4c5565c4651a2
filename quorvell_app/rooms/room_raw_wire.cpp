#include "rooms/room_raw_wire.h"

#include "core/json.h"

namespace quorvell {

namespace {
constexpr char kRoomWireMagic[] = "QKR1";
}

bool RoomRawWire::looksLike(const QByteArray& bytes)
{
    return bytes.size() >= 5 && bytes.startsWith(kRoomWireMagic);
}

QByteArray RoomRawWire::encode(const RoomMessageEventV1& event)
{
    return QByteArray(kRoomWireMagic) + QByteArray::fromStdString(event.toJson().dump());
}

std::optional<RoomMessageEventV1> RoomRawWire::tryDecode(const QByteArray& bytes)
{
    if (!looksLike(bytes)) {
        return std::nullopt;
    }
    try {
        const std::optional<Json> json = parseJsonObject(bytes.mid(4));
        if (!json) {
            return std::nullopt;
        }
        const auto type = json->find("type");
        if (type == json->end() || !type->is_string() || type->get<std::string>() != RoomMessageEventV1::kType) {
            return std::nullopt;
        }
        RoomMessageEventV1 event = RoomMessageEventV1::fromJson(*json);
        // This device accepts only signed room messages.
        if (!event.sig) {
            return std::nullopt;
        }
        return event;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace quorvell
