#pragma once

// Where the inbound path hands work to subsystems that are not in the tree
// yet: rooms, attachment-borne commands, attachments, stickers,
// calls, notifications, profiles and the delivery-reliability machinery.
// The controller holds one InboundHandoffs; each method's default is what
// the inbound path may do without its subsystem (nothing, or the cautious
// answer). A subsystem that lands overrides its methods (or the controller
// calls the subsystem directly and the method goes).

#include "inbound/inbound_command.h"
#include "models/e2e_payload_v1.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class AppDb;

class InboundHandoffs {
public:
    virtual ~InboundHandoffs() = default;

    // ---- Rooms ----
    // A room raw wire ("QKR1"); false keeps the envelope with the relay.
    virtual QCoro::Task<bool> applyRawRoomWire(
        QString messageId, QString ciphertextB64, std::optional<QString> attestedSender);
    // A payload made only of room key wire events.
    virtual QCoro::Task<bool> handleRoomKeyWires(E2ePayloadV1 payload, QString messageId, int64_t nowMs,
        bool senderAttested, QString senderDeviceId, QString senderProfileId, int roomKeyWireDepth);

    // ---- Commands ----
    // Commands recognised in a message's text go to the handler their
    // service registered with the InboundRouter. Device-link decisions and device-sync bundles carried as attachments;
    // true when one was applied.
    virtual QCoro::Task<bool> handleInboundAttachmentCommands(
        E2ePayloadV1 payload, QString senderDeviceId, QString senderProfileId);

    // ---- Attachments, notifications, typing, disappearing ----
    virtual QCoro::Task<void> persistInboundAttachmentMetadata(E2ePayloadV1 payload, QString convoId);
    virtual void prefetchInboundAttachmentBlobs(E2ePayloadV1 payload, QString convoId);
    virtual QCoro::Task<void> maybeNotifyIncomingConvo(QString convoId, std::optional<QString> previewText,
        QString senderDeviceId, QString senderProfileId, int64_t eventAtMs, QString messageId);
    virtual void clearConversationTyping(QString convoId);
    virtual void kickDisappearingSweep();

    // ---- Profiles and devices ----
    // The owner of a device as the key server says (signed lookup); none
    // when unknown or unreachable.
    virtual QCoro::Task<std::optional<QString>> lookupProfileForDeviceAuthed(QString deviceId);
    virtual QCoro::Task<void> refreshProfileMeta(QString profileId);
    // Whether this user's privacy audience lets the sender reach them in the
    // category ("messages", "voice_messages").
    virtual bool audienceAllows(QString category, bool senderIsContact);

    // ---- Delivery reliability (the receipt flush is the controller's own) ----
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

} // namespace quorvell
