#pragma once

// Where the inbound path hands work to other subsystems, one small seam per
// subsystem: rooms, attachments (with the commands carried as attachments),
// profiles and delivery reliability (answered by the reliability service;
// the inbound module sits below it). Each method's default is what the
// inbound path may do without its subsystem (nothing, or the cautious
// answer). A subsystem that lands replaces its seam, or the inbound service
// calls the subsystem directly and the seam goes. Commands recognised in a message's text never come here:
// they go to the handler their service registered with the InboundRouter.

#include "models/e2e_payload_v1.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvell {

class InboundRoomsHandoff {
public:
    virtual ~InboundRoomsHandoff() = default;
    // A room raw wire ("QKR1"); false keeps the envelope with the relay.
    virtual QCoro::Task<bool> applyRawRoomWire(
        QString messageId, QString ciphertextB64, std::optional<QString> attestedSender);
    // A payload made only of room key wire events.
    virtual QCoro::Task<bool> handleRoomKeyWires(E2ePayloadV1 payload, QString messageId, int64_t nowMs,
        bool senderAttested, QString senderDeviceId, QString senderProfileId, int roomKeyWireDepth);
};

class InboundAttachmentsHandoff {
public:
    virtual ~InboundAttachmentsHandoff() = default;
    // Device-link decisions and device-sync bundles carried as attachments;
    // true when one was applied.
    virtual QCoro::Task<bool> handleInboundAttachmentCommands(
        E2ePayloadV1 payload, QString senderDeviceId, QString senderProfileId);
    virtual QCoro::Task<void> persistInboundAttachmentMetadata(E2ePayloadV1 payload, QString convoId);
    virtual void prefetchInboundAttachmentBlobs(E2ePayloadV1 payload, QString convoId);
};

// What follows a stored message in its conversation.
class InboundProfilesHandoff {
public:
    virtual ~InboundProfilesHandoff() = default;
    // The owner of a device as the key server says (signed lookup); none
    // when unknown or unreachable.
    virtual QCoro::Task<std::optional<QString>> lookupProfileForDeviceAuthed(QString deviceId);
    virtual QCoro::Task<void> refreshProfileMeta(QString profileId);
    // Whether this user's privacy audience lets the sender reach them in the
    // category ("messages", "voice_messages").
    virtual bool audienceAllows(QString category, bool senderIsContact);
};

// Delivery reliability, answered by the reliability service.
class InboundReliabilityHandoff {
public:
    virtual ~InboundReliabilityHandoff() = default;
    // The receipt flush, without waiting; after an inbound message it is
    // followed by an outbox kick.
    virtual void startReceiptFlush();
    virtual void startReceiptFlushAfterInbound();
    virtual void mirrorReceiptsToOwnDevices(
        std::optional<QString> peerProfileId, QStringList payloadEventIds, QString status);
    virtual void handleNackUndecryptableReceipt(
        QString senderDeviceId, QString senderProfileId, std::optional<int64_t> refSe, QString refMsgId);
    virtual void scheduleSessionConfirmPing(QString peerDeviceId);
    virtual void scheduleSessionResetPing(QString peerDeviceId, QString cause);
    virtual void forceSessionResetPing(QString peerDeviceId, QString cause);
    virtual void emitNackUndecryptable(QString messageId, QString senderDeviceId, QString ciphertextB64);
    virtual void nackQuarantinedWireOnce(QString messageId, QString senderDeviceId);
    virtual void noteRecoverySuccess(QString senderDeviceId);
    virtual void noteRecoveryFailure(QString senderDeviceId);
    virtual void maybeReplayQuarantinedFromSender(QString senderDeviceId);
    virtual void refreshAfterHandshakeAuthReject(QString senderDeviceId);
    // Whether a quarantined envelope was parked before the sender's current
    // session was made.
    virtual QCoro::Task<bool> replayWireSuperseded(QString senderDeviceId, int64_t parkedAtMs);
};

// The seams the inbound service holds; a seam left empty is given its
// default.
struct InboundHandoffs {
    std::shared_ptr<InboundRoomsHandoff> rooms;
    std::shared_ptr<InboundAttachmentsHandoff> attachments;
    std::shared_ptr<InboundProfilesHandoff> profiles;
    std::shared_ptr<InboundReliabilityHandoff> reliability;

    // Every empty seam given its default.
    InboundHandoffs withDefaults() &&;
};

} // namespace quorvell
