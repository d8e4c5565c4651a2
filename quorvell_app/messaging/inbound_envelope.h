#pragma once

// Pure readings of an inbound envelope and its payload that the delivery
// handler and the payload dispatcher share: the sender an envelope names in
// its own header, the session epoch of a v3 wire, the sender checks made
// before any decryption, and what a decrypted payload stores.

#include "models/e2e_payload_v1.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// The trimmed "sender_device_id" of a v3 (else v1) wire header; none for
// bytes that are no wire, a header without the id, an empty or non-text id.
std::optional<QString> claimedWireSenderDeviceId(QByteArrayView envelopeBytes);

// The session epoch ("se") of a v3 wire given in standard base64, when it is
// a number above 0.
std::optional<int64_t> wireSessionEpoch(const QString& ciphertextB64);

// The checks before any decryption: an envelope naming this device as its
// sender, or naming another sender than the relay attested, is acknowledged
// and dropped unopened.
enum class EnvelopeSenderCheck { open, selfNamedDrop, senderMismatchDrop };
EnvelopeSenderCheck checkEnvelopeSender(const std::optional<QString>& claimedSender,
    const std::optional<QString>& attestedSender, const QString& ownDeviceId);

// A text message that is neither a hidden control text nor a delete for
// everyone, and every call, sticker and attachment.
bool inboundEventIsVisibleMessage(const E2eEventV1& event);
// The "exp" of a message, attachment or sticker; none for other kinds.
std::optional<int64_t> disappearSecondsOf(const E2eEventV1& event);
// The first message, attachment, sticker or call event; else the first event
// that is not a room key wire event; else none.
E2eEventPtr inboundPrimaryEvent(const E2ePayloadV1& payload);
// The stored row's "type": the primary event's kind when visible, else "sys".
QString inboundRowType(const E2eEventV1* primary, bool visible);
// Direct payloads never name their conversation: the sender profile, else
// "dev:" + the sender device, else "unknown".
QString inboundConvoId(const std::optional<QString>& senderProfileId, const std::optional<QString>& senderDeviceId);

} // namespace quorvell
