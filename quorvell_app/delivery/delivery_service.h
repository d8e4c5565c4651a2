#pragma once

// The delivery service of one account: what this device sends its peers.
// Direct messages (the local row, one ratchet wire per recipient device into
// the relay outbox, the copy to own devices) and control messages; the
// per-device encryption every send goes through; the recipient devices and
// the unverified-device gate; the receipt flush (receipts queued in
// "pending_receipts" sealed into one end-to-end payload and one relay outbox
// row per peer device, with a back-off per device, the rules that drop what
// no peer can take, and the triggers that start a flush) and the no-device
// queue (sends parked for peers whose devices are not known yet, kept in the
// store across restarts).

#include "core/async.h"
#include "core/json_fwd.h"
#include "models/link_preview_v1.h"
#include "security/keyed_async_lock.h"
#include "session/session_service.h"
#include "transport/relay_http_records.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

class DeliveryHost;
class E2eEventV1;
class RuntimeContext;
struct RolloutFlagsState;

// A receipt owed to a peer device, as read marking and request acceptance
// hand it over.
struct ReceiptIntent {
    std::optional<QString> convoId;
    QString payloadEventId;
    QString peerDeviceId;
    std::optional<QString> peerProfileId;
    QString status;
};

// A send the controller refused; its text is the sentence the interface
// shows or maps to its own words.
class SendStateError : public std::logic_error {
public:
    explicit SendStateError(const QString& sentence)
        : std::logic_error(sentence.toStdString())
    {
    }
};

// The refusal of a send to a contact with unverified devices: the first
// three device ids, an ellipsis when there are more.
inline QString unverifiedDevicesSentence(const QStringList& blocked)
{
    QString shown = blocked.mid(0, 3).join(QStringLiteral(", "));
    if (blocked.size() >= 4) {
        shown += QStringLiteral("…");
    }
    return QStringLiteral("Contact is unverified (devices: ") + shown + QStringLiteral("). Open chat → Verify.");
}

// Named options of sendMessage.
struct SendMessageOptions {
    std::optional<LinkPreviewV1> linkPreview;
    std::optional<QString> payloadEventId;
    std::optional<QString> replyToPayloadEventId;
    std::optional<int64_t> scheduledAtMs;
};

// Named options of sendControlMessage.
struct ControlMessageOptions {
    QString correlationId;
    int64_t deliverAtMs = 0;
    QString eventIdRef;
    bool forceRelayFlush = false;
    std::optional<std::vector<std::shared_ptr<const E2eEventV1>>> overrideEvents;
    std::optional<int64_t> priority;
    bool queueIfNoDevices = false;
    int64_t relayFlushTimeoutMs = 15'000;
    QString retryBucket;
    bool strict = false;
    std::optional<QStringList> targetDeviceIds;
    QString transportHint;
    std::optional<QString> transportMetaJson;
    int64_t ttlSeconds = 3'600;
};

// A device lookup that could not answer at all (rate limit or its cooldown):
// direct sends park the message instead of failing it.
class RecipientDevicesUnavailable : public std::runtime_error {
public:
    explicit RecipientDevicesUnavailable(const QString& reason)
        : std::runtime_error(("RecipientDevicesUnavailable(" + reason + ")").toStdString())
        , _reason(reason)
    {
    }
    const QString& reason() const { return _reason; }

private:
    QString _reason;
};

struct RecipientDevicesCacheEntry {
    QStringList deviceIds;
    int64_t fetchedAtMs = 0;
};

struct ActiveDevicesCacheEntry {
    QStringList activeDeviceIds;
    bool filterApplied = false;
    std::vector<RelayDeviceLiveness> devices;
    int64_t fetchedAtMs = 0;
};

struct RecipientDevicesState {
    static constexpr int64_t kRecipientCacheFreshMs = 180'000;
    static constexpr int64_t kDeviceLookupCooldownMs = 25'000;
    static constexpr int64_t kActiveDevicesFreshMs = 60'000;
    static constexpr int64_t kOwnProfileRefetchGapMs = 300'000;

    QHash<QString, RecipientDevicesCacheEntry> recipientDevicesCache;
    QHash<QString, int64_t> deviceLookupCooldownUntilMs;
    QHash<QString, ActiveDevicesCacheEntry> activeDevicesCache;
    // When the relay was last asked about a peer's active devices, answered
    // or not: it is asked at most once a minute per peer.
    QHash<QString, int64_t> activeDevicesAskedAtMs;
    int64_t lastOwnProfileRefetchAtMs = 0;
    // When each peer's device list was last refreshed from the key server
    // successfully (the inbound path skips a stale-list refresh within ten
    // minutes of one).
    QHash<QString, int64_t> deviceRefreshOkAtMs;
    // Per peer, the devices whose certificate did not check out against the
    // peer's pinned account key at the last refresh: they are kept out of
    // the store and so out of every send.
    QHash<QString, QStringList> certificateRejectedDevices;
};

// Told what a refresh of a peer's devices found: devices new to a peer that
// had devices before, devices whose identity key changed (their sessions are
// gone already), and devices refused for a bad certificate.
class ContactDevicesObserver {
public:
    virtual ~ContactDevicesObserver() = default;
    virtual void contactDevicesChanged(
        const QString& peerProfileId, const QStringList& newDeviceIds, const QStringList& rotatedDeviceIds)
        = 0;
    virtual void contactDeviceCertificateRejected(const QString& peerProfileId, const QStringList& deviceIds) = 0;
};

// One message parked for a peer without a known device: the encoded
// payload (neither padded nor encrypted) and its push meta.
struct PendingNoDeviceEntry {
    QString localEventId;
    QByteArray payload;
    std::optional<QString> transportMetaJson;
    int64_t createdAtMs = 0;
};

struct NoDeviceQueueState {
    // Peer profile id -> parked entries, by creation time then id.
    std::map<QString, std::vector<PendingNoDeviceEntry>> noDeviceQueue;
    // Deliveries of parked entries run one at a time per peer: a second one
    // waits and then sees what the first dropped.
    KeyedAsyncLock noDeviceFlushChains;
    // The retry pass over all waiting peers; later callers join it.
    SharedTask<void> noDeviceRetryPass;
    QHash<QString, int64_t> pendingNoDeviceRetryAtMs;
    QHash<QString, int64_t> pendingNoDeviceAttempts;
};

struct OutgoingState {
    // One ratchet encryption at a time per peer device ("peer::device").
    KeyedAsyncLock encryptChains;
};

class DeliveryService : public QObject, public SessionService {
    Q_OBJECT
public:
    // `flags`: the rollout flags as the configuration service applies them
    // (payload padding, disappearing messages, negative acknowledgements).
    DeliveryService(RuntimeContext& ctx, DeliveryHost& host, const RolloutFlagsState& flags);
    ~DeliveryService() override;

    const char* serviceName() const override { return "delivery"; }

    // ---- Direct messages (send_message.cpp, sealing.cpp) ----
    // Stores a direct text message and hands one ciphertext per recipient
    // device to the outbox (or parks it while the peer has no device).
    // Fails with a state error carrying the refusal's sentence.
    QCoro::Task<void> sendMessage(QString peerProfileId, QString text, SendMessageOptions options);
    QCoro::Task<void> sendMessage(QString peerProfileId, QString text);
    // Whether key server, session manager and relay exist (the session
    // manager is made when missing).
    QCoro::Task<bool> ensureOutgoingTransportReady();

    // ---- Per-device encryption (sealing.cpp) ----
    // The leading underscores are the names the session's other services
    // know these steps by; the interface never calls them.
    // Seals a payload for one peer device with its ratchet session;
    // encryptions for one device run one at a time in call order, whoever
    // asks. deferSessionSync: the caller writes the sealed copy's outbox row
    // in a synced commit before it can leave (see deliveryEncryptToPeer).
    QCoro::Task<QByteArray> _encryptToPeerSerialized(QString deviceId, QString peerProfileId, QByteArray plaintext,
        bool forceFreshPrekey = false, bool forceSpkOnly = false, bool deferSessionSync = false);
    // The plaintext as it goes into the ratchet: padded when the privacy
    // flags allow it for this profile.
    QByteArray _wirePlaintext(const QByteArray& plaintext) const;

    // ---- Peers (peer_resolution.cpp) ----
    // The profile a conversation id stands for ("req:" prefixes dropped, a
    // stored conversation's peer, a "dev:" id's cached profile).
    QCoro::Task<std::optional<QString>> _normalizeDirectPeerProfileId(QString convoId);
    // The direct conversation exists and may be written to; writing accepts
    // the peer's pending request. False for a blocked peer.
    QCoro::Task<bool> _ensureDirectConversationReadyForOutgoing(QString peerProfileId);
    // The conversation's disappearing timer for a new message, if it has one.
    QCoro::Task<std::optional<int64_t>> _outgoingDisappearSeconds(QString convoId);
    // An accepted request becomes the direct conversation; the peer's
    // devices are fetched again.
    QCoro::Task<void> _finalizeAcceptedRequest(QString profileId);

    // ---- Control messages and own-device mirrors ----
    // One command text (or ready-made events) to the peer's devices.
    QCoro::Task<void> sendControlMessage(QString text, QString peerProfileId, ControlMessageOptions options);
    QCoro::Task<void> sendControlMessage(QString text, QString peerProfileId);
    // Sends `text` as a control message to this profile's other devices;
    // the number of devices it went to.
    QCoro::Task<int> _sendToOwnDevices(QString text, ControlMessageOptions options);
    QCoro::Task<int> _sendSelfMirrorControl(QString text);
    QCoro::Task<void> _mirrorTextMessageToOwnDevices(QString convoId, int64_t createdAtMs,
        std::optional<int64_t> disappearSeconds, std::optional<LinkPreviewV1> linkPreview, QString text,
        QString payloadEventId, std::optional<QString> replyToPayloadEventId);
    QCoro::Task<void> _mirrorConvoStateToOwnDevices(QString convoId, std::optional<bool> archived,
        std::optional<int64_t> autoDeleteSeconds, bool autoDeleteSet, std::optional<bool> muted,
        std::optional<bool> personal, std::optional<bool> pinned);
    QCoro::Task<void> _mirrorFolderToOwnDevices(QString folderId, QStringList convoIds, bool deleted,
        std::optional<QString> emoji, QString name, int64_t position);
    QCoro::Task<void> _mirrorMessageEditToOwnDevices(
        QString convoId, int64_t editedAtMs, std::vector<Json> mentions, QString payloadEventId, QString text);
    QCoro::Task<void> _mirrorReactionToOwnDevices(std::optional<QString> actorAvatarPath,
        std::optional<QString> actorName, std::optional<QString> actorProfileId, QString convoId, int64_t createdAtMs,
        QString emoji, bool removed, QString targetPayloadEventId);

    // ---- Recipient devices (recipient_devices.cpp, contact_devices.cpp) ----
    // The peer's devices to send to, without this device: the cache while
    // fresh, else the key server (after a rate limit, a cooldown during
    // which the cache or the store answer), narrowed by the relay's active
    // devices; an empty answer is asked for once more. Throws
    // RecipientDevicesUnavailable when neither the key server nor the
    // store can answer during a cooldown.
    QCoro::Task<QStringList> _listRecipientDevicesForSend(
        QString peerProfileId, QString ownDeviceId, bool forceRefresh = false);
    // The peer's devices from the key server into the store and the cache.
    QCoro::Task<void> refreshContactDevices(QString profileId);
    // Of the given devices, those the unverified-device gate holds back:
    // with "block unverified" on, every device not verified; otherwise,
    // once the contact was ever verified, every device neither verified nor
    // approved. None when the store cannot answer.
    QCoro::Task<QStringList> _sendGateBlockingDevices(QString peerProfileId, QStringList deviceIds);
    // The given devices without those the gate holds back.
    QCoro::Task<QStringList> _verifiedTargetsOnly(QString peerProfileId, QStringList deviceIds);
    // The contact's devices as just stored by a refresh.
    void rememberRecipientDevices(
        const QString& peerProfileId, const QStringList& deviceIds, const QString& ownDeviceId);
    // A peer's devices changed: the next send looks them up again.
    void forgetRecipientDevices(const QString& peerProfileId);
    // Devices held back at the peer's last refresh for a certificate that
    // failed against the pinned account key (a warning the interface shows).
    QStringList certificateRejectedDevices(const QString& peerProfileId) const
    {
        return _recipients.certificateRejectedDevices.value(peerProfileId.trimmed());
    }
    void setContactDevicesObserver(ContactDevicesObserver* observer) { _devicesObserver = observer; }
    QStringList cachedRecipientDevices(const QString& peerProfileId) const;
    // The relay's active-device snapshots per peer.
    const QHash<QString, ActiveDevicesCacheEntry>& activeDevicesCache() const { return _recipients.activeDevicesCache; }
    int64_t deviceLookupCooldownUntilMs(const QString& peerProfileId) const;
    // When the peer's device list was last refreshed successfully; 0 never.
    int64_t deviceRefreshOkAtMs(const QString& peerProfileId) const
    {
        return _recipients.deviceRefreshOkAtMs.value(peerProfileId);
    }

    // ---- The no-device queue ----
    // Parks a payload for a peer without a known device (in the store and
    // in memory); a send to this user's own profile is never parked.
    QCoro::Task<void> _queuePendingNoDeviceEntry(PendingNoDeviceEntry entry, QString peerProfileId);
    QCoro::Task<void> _dropPendingNoDeviceEntry(QString localEventId, QString peerProfileId);
    // Marks the event failed, then drops it.
    QCoro::Task<void> _failPendingNoDeviceEntry(QString localEventId, QString peerProfileId, QString reason);
    void _removePendingNoDeviceEntryFromMemory(const QString& localEventId);
    // Seals the peer's parked entries for the devices found; one delivery
    // per peer at a time.
    QCoro::Task<void> _flushPendingNoDeviceEntries(int64_t nowMs, QString peerProfileId, QStringList deviceIds);
    // Looks the waiting peers' devices up again, each on its own back-off;
    // a caller arriving while a pass runs joins it.
    QCoro::Task<void> _retryPendingNoDeviceSend();
    // Rebuilds the queue from the store at start-up.
    QCoro::Task<void> _loadPendingNoDeviceSendFromDb();
    // The parked entries per peer.
    const std::map<QString, std::vector<PendingNoDeviceEntry>>& noDeviceQueue() const
    {
        return _noDevice.noDeviceQueue;
    }

private:
    QCoro::Task<void> _parkControlMessage(QString peer, QString eventIdRef, QByteArray payload,
        std::optional<QString> transportMetaJson, int64_t createdAtMs);
    QCoro::Task<QStringList> _ownDeviceMirrorTargets();

    QCoro::Task<QStringList> _listRecipientDevicesForSendImpl(bool force, QString peerProfileId, QString ownDeviceId);
    QCoro::Task<QStringList> _applyRelayActiveDevicesFilter(QStringList deviceIds, QString peerProfileId);
    QCoro::Task<QStringList> _loadRecipientDevicesFromDb(QString peerProfileId, QString ownDeviceId);

    QCoro::Task<void> _flushPendingNoDeviceEntriesLocked(int64_t nowMs, QString peerProfileId, QStringList deviceIds);
    QCoro::Task<void> _retryPendingNoDeviceSendPass();
    QCoro::Task<void> _mirrorFlushedParkedPayloadToOwnDevices(QByteArray payload, QString peerProfileId);

    RuntimeContext& _ctx;
    DeliveryHost& _host;
    const RolloutFlagsState& _flags;
    OutgoingState _outgoing;
    NoDeviceQueueState _noDevice;
    RecipientDevicesState _recipients;
    ContactDevicesObserver* _devicesObserver = nullptr;
};

} // namespace quorvell
