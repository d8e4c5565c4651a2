#pragma once

// The inbound service of one account: what arrives from the relay. The
// delivery handler turns one envelope into a decrypted payload (checking the
// claimed and attested sender, journalling the plaintext with the ratchet
// step), or, when it cannot be opened, into a failure verdict on whether the
// relay may forget it; the application frame learns the sending device's
// capabilities and owner; the payload dispatcher applies receipts, hands
// commands to the handlers registered with the InboundRouter and stores a
// message as a timeline event with its delivered receipt.

#include "inbound/inbound_handoffs.h"
#include "messaging/decrypt_failure_verdict.h"
#include "models/e2e_payload_v1.h"
#include "session/session_service.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <optional>

namespace quorvell {

class DeliveryService;
class InboundHost;
class InboundRouter;
class RuntimeContext;

// In-memory state of the receiving side.
struct InboundReceiveState {
    using Times = QHash<QString, int64_t>;
    using Counts = QHash<QString, int64_t>;

    // Failure verdict, per sender device.
    Counts decryptFailuresByDevice;
    Counts replayDecryptFailuresByDevice;
    Times forcedResetAtMsByDevice;
    Counts forcedResetStepByDevice;
    Times lastResetPingAtMsByDevice;
    EpochAheadStreakClock epochAhead;

    // Application frame.
    Times profileLookupAtMsByDevice;
    Times deviceRefreshAtMsByPeer;

    // Dispatcher: peer device learning, per peer profile.
    Times peerDeviceLearnAtMs;
};

class InboundService : public QObject, public SessionService {
    Q_OBJECT
public:
    // Commands go to the handlers registered with `router`; a handler that
    // registers for a kind that was kept gets the kept commands replayed.
    InboundService(RuntimeContext& ctx, InboundHost& host, InboundRouter& router, DeliveryService& delivery);
    ~InboundService() override;

    const char* serviceName() const override { return "inbound"; }
    void stop() override;

    InboundRouter& router() const { return _router; }
    // Where the inbound path hands over to subsystems not in the tree yet;
    // an empty seam gets its default.
    void setInboundHandoffs(InboundHandoffs handoffs);
    const InboundHandoffs& handoffs() const { return _handoffs; }

    // The background processor's delivery callback: true = acknowledge.
    QCoro::Task<bool> handleDeliveredInBackground(QString msgId, QString ciphertextB64);

    // The relay session's delivery callback; true = acknowledge.
    // journalClearedOnAck: the caller deletes the envelope's journal row
    // with its seen mark when the answer is true (the relay client does), so
    // an applied envelope keeps its journal until that commit.
    QCoro::Task<bool> _handleDelivered(QString msgId, QString ciphertextB64, bool fromQuarantineReplay = false,
        int64_t replayWireParkedMs = 0, bool journalClearedOnAck = false);
    // Asks the key server who owns a device whose cached owner is due for a
    // check, and moves the mapping when it answers otherwise.
    QCoro::Task<void> _reverifyDeviceProfileMappingInBackground(QString cachedProfile, QString device);

private:
    // ---- Delivery handler (inbound_service.cpp) ----
    // Hands kept commands to a handler that has just registered: the relay
    // is asked for what it still holds, and quarantined envelopes whose
    // plaintext the journal kept are applied again.
    QCoro::Task<void> _replayKeptCommands();
    QCoro::Task<void> _clearDeliveredDecryptBudget(QString msgId);

    // ---- Failure verdict (inbound_service_verdict.cpp) ----
    QCoro::Task<bool> _decryptFailureVerdict(std::exception_ptr error, QString msgId, QString ciphertextB64,
        QString senderDeviceId, std::optional<QString> attested, bool fromQuarantineReplay, int64_t replayWireParkedMs,
        bool journalClearedOnAck);

    // ---- Application frame (inbound_service_frame.cpp) ----
    QCoro::Task<bool> _applyDecryptedInbound(QString ciphertextB64, bool fromQuarantineReplay, QString msgId,
        E2ePayloadV1 payload, QByteArray plaintext, bool senderAttested, std::optional<QString> senderDeviceId,
        bool pairwiseSessionEvidence = true, bool journalClearedOnAck = false);
    void _noteInboundFromPeerAndMaybeRefresh(const QString& peer);
    QCoro::Task<void> _maybeRefreshPeerDevicesOnNewSenderDevice(QString peer, QString device);

    // ---- Payload dispatcher (inbound_service_dispatch.cpp) ----
    QCoro::Task<bool> _handleDecryptedInboundPayload(QString ciphertextB64, QString msgId, int64_t now,
        E2ePayloadV1 payload, QByteArray plaintext, std::optional<QString> senderDeviceId,
        std::optional<QString> senderProfileId, bool fromDeferredReplay = false, int roomKeyWireDepth = 0,
        bool senderAttested = false);
    bool _inboundSenderIsOwn(
        const std::optional<QString>& senderDeviceId, const std::optional<QString>& senderProfileId) const;
    void _maybeLearnPeerDeviceOnInbound(const QString& senderProfileId, const QString& senderDeviceId);
    bool _inboundDroppedByClearCutoff(const QString& convoId, int64_t eventAtMs);

    RuntimeContext& _ctx;
    InboundHost& _host;
    InboundRouter& _router;
    DeliveryService& _delivery;
    InboundHandoffs _handoffs;
    // Envelopes being handled now: the same envelope offered twice at once
    // (a quarantine replay beside a kept-command replay) is applied once.
    QSet<QString> _deliveringMsgIds;
    InboundReceiveState _inbound;
};

} // namespace quorvell
