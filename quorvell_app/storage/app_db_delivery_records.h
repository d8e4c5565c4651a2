#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

// The values an outbox row is written with (outboxUpsert). Callers write
// state "pending" and attemptCount 0.
struct OutboxUpsert {
    QString msgId;
    QString toDeviceId;
    QString ciphertextB64;
    int64_t ttlSeconds = 0;
    QString state = QStringLiteral("pending");
    int64_t attemptCount = 0;
    int64_t nextRetryAtMs = 0;
    int64_t createdAtMs = 0;
    std::optional<QString> correlationId;
    std::optional<QString> payloadEventId;
    std::optional<QString> convoId;
    std::optional<QString> transportMetaJson;
    std::optional<int64_t> expiresAtMs;
    std::optional<int64_t> priority;
    std::optional<QString> transportHint;
    std::optional<QString> retryBucket;
    std::optional<QString> eventIdRef;
    int64_t deliverAtMs = 0;
};

// One outbox row, every column.
struct OutboxRow {
    QString msgId;
    QString toDeviceId;
    QString ciphertextB64;
    int64_t ttlSeconds = 0;
    QString state;
    int64_t attemptCount = 0;
    int64_t nextRetryAtMs = 0;
    int64_t createdAtMs = 0;
    int64_t deliverAtMs = 0;
    std::optional<QString> eventIdRef;
    std::optional<QString> correlationId;
    std::optional<QString> payloadEventId;
    std::optional<QString> convoId;
    std::optional<QString> transportMetaJson;
    std::optional<int64_t> lastAttemptAtMs;
    std::optional<QString> lastErrorCode;
    std::optional<QString> lastErrorMessageRedacted;
    std::optional<int64_t> serverAckedAtMs;
    std::optional<int64_t> deviceDeliveredAtMs;
    std::optional<int64_t> expiresAtMs;
    int64_t priority = 0;
    std::optional<QString> transportHint;
    QString retryBucket;
    std::optional<QString> lockedByWorker;
    std::optional<int64_t> lockedAtMs;
};

// Whom to tell that a sent ciphertext failed (fields trimmed, may be empty).
struct OutboxNackTarget {
    QString toDeviceId;
    QString convoId;
    QString eventIdRef;
    QString payloadEventId;
};

// A ciphertext of the offline envelope export.
struct OutboxEnvelope {
    QString ciphertextB64;
    QString msgId;
    QString toDeviceId;
};

// A row that stopped moving, for the outbox watchdog.
struct OutboxStuckRow {
    QString msgId;
    QString toDeviceId;
    std::optional<QString> convoId;
    int64_t createdAtMs = 0;
    QString state;
};

// An outgoing direct message still "sent" without a receipt.
struct UndeliveredEvent {
    QString eventId;
    std::optional<QString> payloadEventId;
    int64_t createdAtMs = 0;
};

// One send attempt of an outbox row (message_attempt_log).
struct MessageAttempt {
    int64_t id = 0; // set when read back
    std::optional<QString> correlationId;
    std::optional<QString> localEventId;
    std::optional<QString> msgId;
    std::optional<QString> toDeviceId;
    int64_t startedAtMs = 0;
    std::optional<int64_t> finishedAtMs;
    int64_t attemptIndex = 0;
    std::optional<QString> transport;
    std::optional<QString> result;
    std::optional<QString> errorCode;
    std::optional<QString> errorMessageRedacted;
    std::optional<int64_t> latencyMs;
};

// One applied change of an event's delivery state (message_state_log).
struct MessageStateChange {
    int64_t id = 0;
    std::optional<QString> correlationId;
    std::optional<QString> localEventId;
    std::optional<QString> previousState;
    QString newState;
    std::optional<QString> reasonCode;
    int64_t createdAtMs = 0;
};

// The latest diagnostic summary of one message (message_diag_snapshot).
struct MessageDiagSnapshot {
    QString localEventId;
    std::optional<QString> correlationId;
    std::optional<QString> convoId;
    std::optional<QString> messageState;
    QString outboxStateSummary;
    std::optional<QString> lastErrorCode;
    std::optional<QString> lastErrorMessageRedacted;
    int64_t updatedAtMs = 0;
};

// A failed outbox row with its message's state.
struct OutboxFailedRow {
    QString msgId;
    QString toDeviceId;
    std::optional<QString> lastErrorCode;
    int64_t createdAtMs = 0;
    int64_t attemptCount = 0;
    std::optional<QString> eventIdRef;
    std::optional<QString> eventState;
};

struct AccountIdentityReadiness {
    int64_t contacts = 0;
    int64_t pinned = 0;
};

struct SafetyNumberNoticeStats {
    int64_t peers = 0;
    int64_t total = 0;
};

// One quarantined ciphertext (inbox_quarantine).
struct InboxQuarantineRow {
    QString msgId;
    std::optional<QString> senderDeviceId;
    QString ciphertextB64;
    int64_t createdAtMs = 0;
    int64_t attempts = 0;
    int64_t lastAttemptAtMs = 0;
    int64_t nackedAtMs = 0;
    std::optional<QString> attestedFromDeviceId;
};

// Where the replayable listing goes on: the last row of the previous page.
struct InboxQuarantineCursor {
    int64_t createdAtMs = 0;
    QString msgId;
};

// Quarantined messages of one sender device.
struct InboxQuarantineSender {
    QString senderDeviceId;
    int64_t oldestMs = 0;
    int64_t cnt = 0;
};

// What an inbound envelope may have left from earlier attempts.
struct InboundLeftovers {
    bool quarantined = false; // a copy in the quarantine
    bool failureCounted = false; // a decrypt failure counter
};

// What decides whether a payload from a profile is applied: its standing
// with this user, and where its payload id is already stored.
struct InboundSenderStanding {
    bool blocked = false;
    bool contact = false;
    std::optional<QString> requestStatus; // read only for a profile that is not a contact
    std::optional<QString> convoOfPayload;
};

struct InboundDecryptFailure {
    int64_t attempts = 0;
    int64_t firstFailedAtMs = 0;
};

// A decrypted plaintext kept until its payload is applied (inbound_journal).
struct InboundJournalRow {
    QString msgId;
    std::optional<QString> senderDeviceId;
    QString plaintextB64;
    int64_t createdAtMs = 0;
};

struct PendingAckRow {
    QString msgId;
    int64_t seq = 0;
    int64_t createdAtMs = 0;
};

// A receipt owed to a peer device (pending_receipts).
struct PendingReceipt {
    QString peerDeviceId;
    QString payloadEventId;
    std::optional<QString> peerProfileId;
    std::optional<QString> convoId;
    QString status;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;
};

// The outbox row that carries a batch of sealed receipts.
struct PendingReceiptOutboxRow {
    QString ciphertextB64;
    std::optional<QString> convoId;
    int64_t createdAtMs = 0;
    QString msgId;
    int64_t nextRetryAtMs = 0;
    QString toDeviceId;
    int64_t ttlSeconds = 0;
};

struct PendingCallSignal {
    QString signalId;
    QString callId;
    QString callAttemptId;
    QString action;
    QString fromProfileId;
    std::optional<QString> fromDeviceId;
    QString payloadJson;
    int64_t createdAtMs = 0;
    int64_t storedAtMs = 0;
};

struct PendingNoDeviceSend {
    QString localEventId;
    QString profileId;
    QString payloadB64;
    std::optional<QString> transportMetaJson;
    int64_t createdAtMs = 0;
};

struct PendingUpload {
    QString id;
    QString kind;
    QString convoId; // set by pendingUploadsReplaceForConvo
    QString specCipherB64;
    std::optional<int64_t> createdAtMs; // none: the time of the write
    int64_t updatedAtMs = 0;
};

// One room member's receipt of one of this device's room messages.
struct RoomMessageReceipt {
    QString payloadEventId;
    std::optional<QString> readerDeviceId;
    QString readerProfileId;
    QString status;
    int64_t updatedAtMs = 0;
};

struct RoomMessageReceiptSummary {
    QStringList deliveredByProfileIds;
    int64_t deliveredCount = 0;
    QStringList readByProfileIds;
    int64_t readCount = 0;
};

// An incoming message whose receipt may have to be sent again.
struct InboundReceiptTarget {
    QString payloadEventId;
    std::optional<int64_t> readAtMs;
};

struct RoomReadReceiptTarget {
    QString payloadEventId;
    QString roomId; // with its "group:" prefix
    QString senderDeviceId;
};

// One row of message_reactions.
struct MessageReaction {
    QString eventId;
    QString convoId;
    QString profileId;
    std::optional<QString> actorName;
    std::optional<QString> actorAvatarPath;
    QString emoji;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;
};

} // namespace quorvell
