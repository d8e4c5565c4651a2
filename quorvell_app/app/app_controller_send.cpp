// Direct message send: the timeline row, one ratchet wire per recipient
// device into the outbox, the relay kick and the copy to own devices; and
// the routines every per-device encryption of the system goes through.

#include "app/app_controller.h"
#include "app/app_util_p.h"
#include "app/relay_client_session.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "diagnostics/short_reason.h"
#include "messaging/control_message.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "ratchet/decrypt_worker.h"
#include "ratchet/payload_padding.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "session/account_session.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_events.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_requests.h"
#include "storage/app_db_sessions.h"
#include "transport/keys_client.h"
#include "transport/server_clock.h"

namespace quorvell {

using app_util::freshUuid;

namespace {

constexpr int64_t kUserMessageTtlSeconds = 604'800;
constexpr int64_t kLinkPreviewBudgetBytes = 92'160;

QString reasonTag(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classifyShortReason(e);
    } catch (...) {
        return QStringLiteral("other");
    }
}

// The key server's bundle endpoint as the session manager's bundle source.
class KeysClientBundleSource final : public KeyBundleSource {
public:
    explicit KeysClientBundleSource(KeysClient* keys)
        : _keys(keys)
    {
    }
    QCoro::Task<std::vector<Json>> fetchBundle(QString profileId) override
    {
        if (_keys == nullptr) {
            throw std::runtime_error("keys client not ready");
        }
        co_return co_await _keys->fetchBundle(std::move(profileId));
    }

private:
    KeysClient* _keys;
};

// A preview goes out only with the link it belongs to and when text and
// preview fit one message.
std::optional<LinkPreviewV1> linkPreviewForOutgoing(const std::optional<LinkPreviewV1>& preview, const QString& text)
{
    if (!preview || preview->url.trimmed().isEmpty() || !text.contains(preview->url.trimmed())) {
        return std::nullopt;
    }
    const int64_t size = text.toUtf8().size() + preview->url.toUtf8().size() + preview->site.toUtf8().size()
        + preview->title.toUtf8().size() + preview->desc.toUtf8().size()
        + (preview->thumb ? b64Encode(*preview->thumb).size() : 0);
    if (size > kLinkPreviewBudgetBytes) {
        return std::nullopt;
    }
    return preview;
}

} // namespace

// ---- The outgoing runtime ----

RelayClient* AppController::_relayClient() const
{
    auto* session = dynamic_cast<RelayClientSession*>(_relay.get());
    return session != nullptr ? &session->client() : nullptr;
}

void AppController::_createRatchetSessionManager()
{
    if (_ratchetV3 || !_db || !_keys || !_decryptWorker) {
        return;
    }
    _bundleSource = std::make_unique<KeysClientBundleSource>(_keys.get());
    RatchetSessionManagerV3::Options options;
    QPointer<AppController> self(this);
    // Signed bundle fetches: the key server may hand its bundles only to
    // known devices.
    options.fetchBundleAuthed = [self](QString profileId) -> QCoro::Task<RatchetSessionManagerV3::BundleList> {
        if (!self || !self->_keys) {
            throw std::runtime_error("keys client not ready");
        }
        const QString own = self->_identity.deviceId.value_or(QString()).trimmed();
        std::function<QByteArray(int64_t, QString)> text = [own, profileId](int64_t ts, QString nonce) {
            return AuthSigner::keysBundleFetchMessage(own, profileId, ts, nonce);
        };
        const RequestSignature signature = co_await self->_signKeysRequest(std::move(text));
        if (!self || !self->_keys) {
            throw std::runtime_error("keys client not ready");
        }
        co_return co_await self->_keys->fetchBundle(profileId, signature);
    };
    _ratchetV3 = std::make_unique<RatchetSessionManagerV3>(_ctx, _db->sessions(), _session->resources().ratchetSwitches,
        DeviceKeys::create(_ctx), *_decryptWorker, *_bundleSource, std::move(options));
}

QCoro::Task<RequestSignature> AppController::_signKeysRequest(std::function<QByteArray(int64_t, QString)> text)
{
    const QString deviceId = _identity.deviceId.value_or(QString()).trimmed();
    const QString profileId = _identity.profileId.value_or(QString()).trimmed();
    DeviceKeys keys = DeviceKeys::create(_ctx);
    const crypto::Ed25519KeyPair identity = co_await keys.loadIdentityKeyPair(deviceId, profileId);
    RequestSignature signature;
    signature.deviceId = deviceId;
    signature.tsMs = ServerClock::instance(_ctx).nowMs();
    signature.nonceB64 = AuthSigner::randomNonceB64();
    signature.signatureB64 = AuthSigner::signEd25519B64(identity, text(signature.tsMs, signature.nonceB64));
    co_return signature;
}

QCoro::Task<bool> AppController::ensureOutgoingTransportReady()
{
    if (_keys && _ratchetV3 && _relay) {
        co_return true;
    }
    if (_service.transportBlocked) {
        co_return false;
    }
    if (_db && !_identity.deviceId.value_or(QString()).trimmed().isEmpty()) {
        _createRatchetSessionManager();
    }
    const bool ready = _keys && _ratchetV3 && _relay;
    if (!ready) {
        if (!_service.startupWarning) {
            _service.startupWarning = QStringLiteral("Outgoing transport is not ready for authenticated sending.");
        }
        _raiseChange(kServiceChange);
    }
    co_return ready;
}

// ---- Per-device encryption ----

QByteArray AppController::_wirePlaintext(const QByteArray& plaintext) const
{
    if (_flags.privacy.padAllowedFor(_identity.profileId.value_or(QString()).trimmed())) {
        return padPayloadForWire(plaintext);
    }
    return plaintext;
}

QCoro::Task<QByteArray> AppController::_encryptToPeerSerialized(
    QString deviceId, QString peerProfileId, QByteArray plaintext, bool forceFreshPrekey, bool forceSpkOnly)
{
    QPointer<AppController> self(this);
    const QString key = peerProfileId + QStringLiteral("::") + deviceId;
    // Encryptions for one device run one at a time in call order, whoever
    // asks; the chain's entry goes when its last step ends.
    std::function<QCoro::Task<QByteArray>()> step
        = [self, deviceId, peerProfileId, plaintext, forceFreshPrekey, forceSpkOnly]() -> QCoro::Task<QByteArray> {
        if (!self || !self->_ratchetV3) {
            throw std::runtime_error("ratchet session manager not ready");
        }
        if (forceFreshPrekey) {
            co_await self->_ratchetV3->resetSessionForPeer(deviceId);
            if (!self || !self->_ratchetV3) {
                throw std::runtime_error("ratchet session manager not ready");
            }
        }
        const QString ownDevice = self->_identity.deviceId.value_or(QString());
        const QString ownProfile = self->_identity.profileId.value_or(QString());
        co_return co_await self->_ratchetV3->encryptToPeer(
            forceSpkOnly, deviceId, peerProfileId, self->_wirePlaintext(plaintext), ownDevice, ownProfile);
    };
    co_return co_await _outgoing.encryptChains.run<QByteArray>(key, std::move(step));
}

// ---- Conversation readiness ----

QCoro::Task<bool> AppController::_ensureDirectConversationReadyForOutgoing(QString peerProfileId)
{
    QPointer<AppController> self(this);
    const std::optional<QString> normalized = co_await _normalizeDirectPeerProfileId(peerProfileId);
    if (!self || !_db) {
        co_return false;
    }
    const QString peer = normalized.value_or(QString()).trimmed();
    if (peer.isEmpty()) {
        co_return false;
    }
    AppDb* db = _db.get();
    if (peer == _identity.profileId.value_or(QString()).trimmed()) {
        co_await db->conversations().convoEnsure1to1(peer);
        co_return true;
    }
    const std::optional<QString> status = co_await db->requests().requestStatus(peer);
    if (!self) {
        co_return false;
    }
    if (status == u"blocked") {
        co_await db->requests().convoEnsureRequest(peer);
        co_return false;
    }
    const std::optional<DbRow> contact = co_await db->contacts().contactGet(peer);
    const std::optional<DbRow> requestConvo = co_await db->conversations().convoGet(QStringLiteral("req:") + peer);
    if (!self) {
        co_return false;
    }
    if (status == u"pending" || !contact || requestConvo) {
        // Writing to someone accepts their pending message request.
        co_await db->requests().requestAccept(peer);
        if (!self) {
            co_return false;
        }
        co_await _finalizeAcceptedRequest(peer);
    } else {
        co_await db->conversations().convoEnsure1to1(peer);
    }
    co_return true;
}

QCoro::Task<std::optional<int64_t>> AppController::_outgoingDisappearSeconds(QString convoId)
{
    const QString id = convoId.trimmed();
    if (!_flags.disappearing.sendEnabled || !_db || id.isEmpty() || id == _identity.profileId.value_or(QString())
        || id.startsWith(QStringLiteral("group:")) || id.startsWith(QStringLiteral("dev:"))
        || id.startsWith(QStringLiteral("req:")) || _isDemoConvoId(id)) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> convo = co_await _db->conversations().convoGet(id);
    const int64_t seconds = convo ? convo->integer(u"disappear_seconds", 0) : 0;
    if (seconds >= 1) {
        co_return seconds;
    }
    co_return std::nullopt;
}

// ---- sendMessage ----

QCoro::Task<void> AppController::sendMessage(QString peerProfileId, QString text)
{
    co_await sendMessage(std::move(peerProfileId), std::move(text), SendMessageOptions{});
}

QCoro::Task<void> AppController::sendMessage(QString peerProfileId, QString text, SendMessageOptions options)
{
    QPointer<AppController> self(this);
    noteInteractiveActivity();
    const std::optional<LinkPreviewV1> linkPreview = linkPreviewForOutgoing(options.linkPreview, text);

    const QString ownDevice = _identity.deviceId.value_or(QString()).trimmed();
    const QString ownProfile = _identity.profileId.value_or(QString()).trimmed();
    if (!_db || ownDevice.isEmpty() || ownProfile.isEmpty() || !_contentCrypto) {
        co_return;
    }
    const QString givenPeer = peerProfileId;
    const std::optional<QString> resolved = co_await _normalizeDirectPeerProfileId(peerProfileId);
    if (!self || !_db) {
        co_return;
    }
    const QString peer = resolved && !resolved->isEmpty() ? *resolved : peerProfileId;
    if (peer.startsWith(QStringLiteral("dev:"))) {
        throw SendStateError(QStringLiteral(
            "Waiting for contact identity sync. Ask the contact to send one more message and try again."));
    }
    AppDb* db = _db.get();
    const bool blocked = co_await db->requests().blockedProfileIsBlocked(peer);
    if (!self) {
        co_return;
    }
    if (blocked) {
        throw SendStateError(QStringLiteral("Contact is blocked"));
    }

    const QString payloadEventId = options.payloadEventId && !options.payloadEventId->trimmed().isEmpty()
        ? *options.payloadEventId
        : freshUuid();
    const QString localEventId = QStringLiteral("local:") + payloadEventId;
    auto buildPayload = [&](std::optional<int64_t> exp) {
        auto msg = std::make_shared<MsgEventV1>();
        msg->eventId = payloadEventId;
        msg->text = text;
        msg->replyToEventId = options.replyToPayloadEventId;
        msg->linkPreview = linkPreview;
        msg->exp = exp;
        const int64_t createdAt = _ctx.clock().nowMs();
        return E2ePayloadV1(ownDevice, createdAt, {msg});
    };

    // A note to self stays on this device as a sent row.
    if (peer == ownProfile) {
        const E2ePayloadV1 payload = buildPayload(std::nullopt);
        const QByteArray bytes = payload.encode();
        EventInsert row;
        row.eventId = localEventId;
        row.convoId = peer;
        row.type = QStringLiteral("msg");
        row.senderDeviceId = ownDevice;
        row.ciphertextB64 = QString::fromLatin1(b64Encode(_contentCrypto->encrypt(bytes)));
        row.createdAtMs = _ctx.clock().nowMs();
        row.localState = QStringLiteral("sent");
        row.payloadEventId = payloadEventId;
        co_await db->conversations().convoEnsure1to1(peer);
        if (!self) {
            co_return;
        }
        std::function<QCoro::Task<void>()> write = [db, row]() -> QCoro::Task<void> {
            co_await db->events().insertEvent(row);
            co_await db->conversations().convoTouch(row.convoId, row.createdAtMs);
        };
        co_await _retryDbBusy<void>(std::move(write));
        if (self) {
            _raiseChange(kConversationChange, peer);
        }
        co_return;
    }

    if (_isDemoConvoId(peer) || _isDemoConvoId(givenPeer)) {
        throw SendStateError(QStringLiteral("Demo chats are disabled in this build."));
    }
    const int64_t now = _ctx.clock().nowMs();
    if (options.scheduledAtMs && *options.scheduledAtMs > now) {
        // Scheduled direct messages are not in this build: refusing keeps
        // the message from being stored as sent later by nobody.
        throw SendStateError(QStringLiteral("Scheduled messages are not available in this build."));
    }

    const bool ready = co_await ensureOutgoingTransportReady();
    if (!self) {
        co_return;
    }
    if (!ready || !_relay || !_keys || !_ratchetV3) {
        const QString warning = _service.startupWarning.value_or(QString()).trimmed();
        const QString blockedReason = _service.transportBlockedReason.value_or(QString()).trimmed();
        const QString why = !warning.isEmpty() ? warning : blockedReason;
        throw SendStateError(QStringLiteral("Message send unavailable")
            + (why.isEmpty() ? QStringLiteral(": transport is not ready") : QStringLiteral(": ") + why));
    }
    _throwIfTransportBlocked();

    const bool writable = co_await _ensureDirectConversationReadyForOutgoing(peer);
    if (!self) {
        co_return;
    }
    if (!writable) {
        throw SendStateError(QStringLiteral("Contact is blocked"));
    }

    const std::optional<int64_t> disappear = co_await _outgoingDisappearSeconds(peer);
    if (!self || !_db) {
        co_return;
    }
    const E2ePayloadV1 payload = buildPayload(disappear);
    const QByteArray bytes = payload.encode();
    const QString localCopy = QString::fromLatin1(b64Encode(_contentCrypto->encrypt(bytes)));
    const int64_t rowTime = _ctx.clock().nowMs();
    const QString meta = buildChatTransportMetaJson(peer, payload.createdAtMs, false, QStringLiteral("text"),
        payloadEventId, _profilePublish.myNickname, ownProfile);

    EventInsert row;
    row.eventId = localEventId;
    row.convoId = peer;
    row.type = QStringLiteral("msg");
    row.senderDeviceId = ownDevice;
    row.ciphertextB64 = localCopy;
    row.createdAtMs = rowTime;
    row.localState = options.scheduledAtMs ? QStringLiteral("scheduled") : QStringLiteral("pending");
    row.payloadEventId = payloadEventId;
    row.scheduledAtMs = options.scheduledAtMs;
    if (disappear && *disappear >= 1) {
        row.disappearSeconds = disappear;
        row.expiresAtMs = rowTime + 1000 * *disappear;
    }
    {
        std::function<QCoro::Task<void>()> write = [db, row]() -> QCoro::Task<void> {
            co_await db->events().insertEvent(row);
            co_await db->conversations().convoTouch(row.convoId, row.createdAtMs);
        };
        co_await _retryDbBusy<void>(std::move(write));
    }
    if (!self) {
        co_return;
    }
    _raiseChange(kConversationChange, peer);

    const int64_t firstTry = options.scheduledAtMs.value_or(rowTime);
    int rows = 0;
    QSet<QString> done;
    // One device at a time: its wire, then its outbox row.
    auto enqueueToDevice = [&](const QString& device) -> QCoro::Task<void> {
        const QString msgId = freshUuid();
        const QByteArray wire = co_await _encryptToPeerSerialized(device, peer, bytes);
        if (!self || !_db) {
            throw std::runtime_error("controller disposed");
        }
        OutboxUpsert out;
        out.msgId = msgId;
        out.toDeviceId = device;
        out.ciphertextB64 = QString::fromLatin1(b64Encode(wire));
        out.ttlSeconds = kUserMessageTtlSeconds;
        out.nextRetryAtMs = firstTry;
        out.createdAtMs = rowTime;
        out.correlationId = localEventId;
        out.eventIdRef = localEventId;
        out.payloadEventId = payloadEventId;
        out.convoId = peer;
        out.transportMetaJson = meta;
        out.expiresAtMs = firstTry + kUserMessageTtlSeconds * 1000;
        co_await _db->outbox().outboxUpsert(out);
        ++rows;
        done.insert(device);
        _ctx.diag().event(QStringLiteral("send"), QStringLiteral("outbox_enqueued"),
            {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("peer"), DiagLog::pfx(peer)},
                {QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("to_dev"), DiagLog::pfx(device)},
                {QStringLiteral("local_event"), DiagLog::pfx(localEventId)}});
    };
    auto park = [&]() -> QCoro::Task<void> {
        PendingNoDeviceEntry entry;
        entry.localEventId = localEventId;
        entry.payload = bytes;
        entry.transportMetaJson = meta;
        entry.createdAtMs = rowTime;
        co_await _delivery->_queuePendingNoDeviceEntry(std::move(entry), peer);
        if (self) {
            _raiseChange(kConversationChange, peer);
        }
    };

    std::exception_ptr failure;
    try {
        std::optional<QStringList> devices;
        try {
            devices = co_await _delivery->_listRecipientDevicesForSend(peer, ownDevice);
        } catch (const RecipientDevicesUnavailable& unavailable) {
            if (!self) {
                co_return;
            }
            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("devices_unavailable_queued"),
                {{QStringLiteral("peer"), DiagLog::pfx(peer)}, {QStringLiteral("reason"), unavailable.reason()}});
        }
        if (!self) {
            co_return;
        }
        if (!devices) {
            co_await park();
            co_return;
        }
        if (!devices->isEmpty()) {
            co_await _delivery->_flushPendingNoDeviceEntries(rowTime, peer, *devices);
            if (!self) {
                co_return;
            }
            const QStringList blockedDevices = co_await _sendGateBlockingDevices(peer, *devices);
            if (!self) {
                co_return;
            }
            if (!blockedDevices.isEmpty()) {
                throw SendStateError(unverifiedDevicesSentence(blockedDevices));
            }
            int failed = 0;
            for (const QString& device : *devices) {
                try {
                    co_await enqueueToDevice(device);
                } catch (...) {
                    if (!self) {
                        co_return;
                    }
                    ++failed;
                    _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_skip"),
                        {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("peer"), DiagLog::pfx(peer)},
                            {QStringLiteral("to_dev"), DiagLog::pfx(device)},
                            {QStringLiteral("reason"), reasonTag(std::current_exception())}});
                }
            }
            if (failed > 0 || rows == 0) {
                // Second pass with a fresh device list, for the devices that
                // got no row from this call.
                try {
                    detach(refreshContactDevices(peer), &_ctx.diag(), "send_refresh_contact_devices");
                    const QStringList again = co_await _delivery->_listRecipientDevicesForSend(peer, ownDevice, true);
                    if (!self) {
                        co_return;
                    }
                    const QStringList allowed = co_await _verifiedTargetsOnly(peer, again);
                    if (!self) {
                        co_return;
                    }
                    for (const QString& device : allowed) {
                        if (done.contains(device)) {
                            continue;
                        }
                        try {
                            co_await enqueueToDevice(device);
                            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_retry_ok"),
                                {{QStringLiteral("peer"), DiagLog::pfx(peer)},
                                    {QStringLiteral("to_dev"), DiagLog::pfx(device)}});
                        } catch (...) {
                            if (!self) {
                                co_return;
                            }
                            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_retry_skip"),
                                {{QStringLiteral("peer"), DiagLog::pfx(peer)},
                                    {QStringLiteral("to_dev"), DiagLog::pfx(device)},
                                    {QStringLiteral("reason"), reasonTag(std::current_exception())}});
                        }
                    }
                } catch (...) {
                    if (!self) {
                        co_return;
                    }
                }
            }
            if (rows > 0) {
                _raiseChange(kConversationChange, peer);
                _kickRelayOutbox();
                _ctx.diag().event(QStringLiteral("send"), QStringLiteral("kick_outbox"),
                    {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("peer"), DiagLog::pfx(peer)},
                        {QStringLiteral("queued_targets"), rows}});
                detach(_delivery->_mirrorTextMessageToOwnDevices(peer, payload.createdAtMs, disappear, linkPreview,
                           text, payloadEventId, options.replyToPayloadEventId),
                    &_ctx.diag(), "mirror_text_to_own_devices");
                co_return;
            }
            throw SendStateError(
                QStringLiteral("No deliverable target devices for recipient (all fanout attempts failed)."));
        }
        // No device yet: park when the profile exists on the key server.
        bool exists = false;
        try {
            exists = co_await _keys->profileExists(peer);
        } catch (...) {
            exists = false;
        }
        if (!self) {
            co_return;
        }
        if (!exists) {
            throw SendStateError(
                QStringLiteral("Recipient profile not found on server. Check Quorvell ID / ensure both "
                               "use the same server. (peer_profile_id=")
                + givenPeer + QStringLiteral(")"));
        }
        co_await park();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !_db) {
        std::rethrow_exception(failure);
    }
    // The failure path: an event without any outbox row is failed.
    try {
        const int64_t written = co_await _db->outbox().outboxCountForEventRef(localEventId);
        if (self && _db && written == 0) {
            co_await _db->deliveryState().updateEventLocalState(
                localEventId, QStringLiteral("failed"), QStringLiteral("no_deliverable_target"));
            if (self) {
                _raiseChange(kConversationChange, peer);
            }
        }
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

} // namespace quorvell
