#include "messaging/inbound_envelope.h"

#include "core/base64.h"
#include "core/json.h"
#include "messaging/command_text.h"
#include "messaging/inbound_frame.h"
#include "models/payload_events_v1.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"

namespace quorvell {

namespace {

std::optional<QString> headerSender(const Json& header)
{
    const Json* v = json::member(header, "sender_device_id");
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    const QString id = toQString(v->get_ref<const std::string&>()).trimmed();
    if (id.isEmpty()) {
        return std::nullopt;
    }
    return id;
}

bool isRoomKeyWireEvent(const E2eEventV1& e)
{
    return dynamic_cast<const RoomKeyEventV1*>(&e) || dynamic_cast<const RoomMessageEventV1*>(&e)
        || dynamic_cast<const RoomKeyRequestEventV1*>(&e) || dynamic_cast<const RoomKeyAckEventV1*>(&e);
}

bool isContentEvent(const E2eEventV1& e)
{
    return dynamic_cast<const MsgEventV1*>(&e) || dynamic_cast<const AttachmentEventV1*>(&e)
        || dynamic_cast<const StickerEventV1*>(&e) || dynamic_cast<const CallEventV1*>(&e);
}

} // namespace

std::optional<QString> claimedWireSenderDeviceId(QByteArrayView envelopeBytes)
{
    try {
        if (const auto v3 = RatchetWireV3::tryDecode(envelopeBytes)) {
            return headerSender(v3->header);
        }
        if (const auto v1 = RatchetWireV1::tryDecode(envelopeBytes)) {
            return headerSender(v1->header);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<int64_t> wireSessionEpoch(const QString& ciphertextB64)
{
    try {
        const auto bytes = b64Decode(ciphertextB64, B64::standard);
        if (!bytes) {
            return std::nullopt;
        }
        const auto wire = RatchetWireV3::tryDecode(*bytes);
        if (!wire) {
            return std::nullopt;
        }
        const Json* se = json::member(wire->header, "se");
        if (!se || !se->is_number()) {
            return std::nullopt;
        }
        const auto epoch = json::truncatedInt(*se);
        if (!epoch || *epoch <= 0) {
            return std::nullopt;
        }
        return epoch;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

EnvelopeSenderCheck checkEnvelopeSender(const std::optional<QString>& claimedSender,
    const std::optional<QString>& attestedSender, const QString& ownDeviceId)
{
    if (claimedSender && *claimedSender == ownDeviceId.trimmed()) {
        return EnvelopeSenderCheck::selfNamedDrop;
    }
    if (claimedSender && attestedSender && *claimedSender != *attestedSender) {
        return EnvelopeSenderCheck::senderMismatchDrop;
    }
    return EnvelopeSenderCheck::open;
}

bool inboundEventIsVisibleMessage(const E2eEventV1& event)
{
    if (const auto* msg = dynamic_cast<const MsgEventV1*>(&event)) {
        return !isHiddenMessageControlText(msg->text) && !isDeleteForAllCommandText(msg->text);
    }
    return dynamic_cast<const CallEventV1*>(&event) || dynamic_cast<const StickerEventV1*>(&event)
        || dynamic_cast<const AttachmentEventV1*>(&event);
}

std::optional<int64_t> disappearSecondsOf(const E2eEventV1& event)
{
    if (const auto* msg = dynamic_cast<const MsgEventV1*>(&event)) {
        return msg->exp;
    }
    if (const auto* att = dynamic_cast<const AttachmentEventV1*>(&event)) {
        return att->exp;
    }
    if (const auto* sticker = dynamic_cast<const StickerEventV1*>(&event)) {
        return sticker->exp;
    }
    return std::nullopt;
}

E2eEventPtr inboundPrimaryEvent(const E2ePayloadV1& payload)
{
    for (const E2eEventPtr& e : payload.events) {
        if (e && isContentEvent(*e)) {
            return e;
        }
    }
    for (const E2eEventPtr& e : payload.events) {
        if (e && !isRoomKeyWireEvent(*e)) {
            return e;
        }
    }
    return nullptr;
}

QString inboundRowType(const E2eEventV1* primary, bool visible)
{
    if (!visible || !primary) {
        return QStringLiteral("sys");
    }
    if (dynamic_cast<const AttachmentEventV1*>(primary)) {
        return QStringLiteral("att");
    }
    if (dynamic_cast<const StickerEventV1*>(primary)) {
        return QStringLiteral("sticker");
    }
    if (dynamic_cast<const CallEventV1*>(primary)) {
        return QStringLiteral("call");
    }
    return QStringLiteral("msg");
}

QString inboundConvoId(const std::optional<QString>& senderProfileId, const std::optional<QString>& senderDeviceId)
{
    if (senderProfileId && !senderProfileId->isEmpty()) {
        return *senderProfileId;
    }
    if (senderDeviceId) {
        return provisionalConvoId(*senderDeviceId);
    }
    return QStringLiteral("unknown");
}

} // namespace quorvell
