// Direct message send: the timeline row, one ratchet wire per recipient
// device into the outbox (or the no-device queue), the relay kick and the
// copy to own devices.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"
#include "delivery/outbox_row_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "diagnostics/short_reason.h"
#include "messaging/control_message.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_events.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_requests.h"

#include <QPointer>
#include <QSet>

namespace quorvell {

namespace {

constexpr int64_t kUserMessageTtlSeconds = 604'800;
constexpr int64_t kLinkPreviewBudgetBytes = 92'160;

QString sendFailureTag(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classifyShortReason(e);
    } catch (...) {
        return QStringLiteral("other");
    }
}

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

QCoro::Task<void> DeliveryService::sendMessage(QString peerProfileId, QString text)
{
    co_await sendMessage(std::move(peerProfileId), std::move(text), SendMessageOptions{});
}

QCoro::Task<void> DeliveryService::sendMessage(QString peerProfileId, QString text, SendMessageOptions options)
{
    QPointer<DeliveryService> self(this);
    _host.deliveryNoteInteractiveActivity();
    const std::optional<LinkPreviewV1> linkPreview = linkPreviewForOutgoing(options.linkPreview, text);

    const QString ownDevice = _host.deliveryOwnDeviceId();
    const QString ownProfile = _host.deliveryOwnProfileId();
    if (!_host.deliveryStore() || ownDevice.isEmpty() || ownProfile.isEmpty() || !_host.deliveryContentCipher()) {
        co_return;
    }
    const QString givenPeer = peerProfileId;
    const std::optional<QString> resolved = co_await _normalizeDirectPeerProfileId(peerProfileId);
    if (!self || !_host.deliveryStore()) {
        co_return;
    }
    const QString peer = resolved && !resolved->isEmpty() ? *resolved : peerProfileId;
    if (peer.startsWith(QStringLiteral("dev:"))) {
        throw SendStateError(QStringLiteral(
            "Waiting for contact identity sync. Ask the contact to send one more message and try again."));
    }
    AppDb* db = _host.deliveryStore();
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
        row.ciphertextB64 = QString::fromLatin1(b64Encode(_host.deliveryContentCipher()->encrypt(bytes)));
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
        co_await _host.deliveryRetryStoreBusy(std::move(write));
        if (self) {
            _host.deliveryConversationChanged(peer);
        }
        co_return;
    }

    if (_host.deliveryIsDemoConvo(peer) || _host.deliveryIsDemoConvo(givenPeer)) {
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
    if (!ready || !_host.deliveryRelayBound() || !_host.deliveryKeysAvailable() || !_host.deliveryCanSeal()) {
        const QString why = _host.deliveryTransportUnavailableReason();
        throw SendStateError(QStringLiteral("Message send unavailable")
            + (why.isEmpty() ? QStringLiteral(": transport is not ready") : QStringLiteral(": ") + why));
    }
    _host.deliveryThrowIfTransportBlocked();

    const bool writable = co_await _ensureDirectConversationReadyForOutgoing(peer);
    if (!self) {
        co_return;
    }
    if (!writable) {
        throw SendStateError(QStringLiteral("Contact is blocked"));
    }

    const std::optional<int64_t> disappear = co_await _outgoingDisappearSeconds(peer);
    if (!self || !_host.deliveryStore()) {
        co_return;
    }
    const E2ePayloadV1 payload = buildPayload(disappear);
    const QByteArray bytes = payload.encode();
    const QString localCopy = QString::fromLatin1(b64Encode(_host.deliveryContentCipher()->encrypt(bytes)));
    const int64_t rowTime = _ctx.clock().nowMs();
    const QString meta = buildChatTransportMetaJson(peer, payload.createdAtMs, false, QStringLiteral("text"),
        payloadEventId, _host.deliveryOwnNickname(), ownProfile);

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
        // The row and the conversation's activity in one synced commit: the
        // message is kept before any copy of it is sealed.
        std::function<QCoro::Task<void>()> write = [db, row]() -> QCoro::Task<void> {
            const QString convoId = row.convoId;
            const int64_t at = row.createdAtMs;
            std::function<void(AppDb::Txn&)> touch
                = [convoId, at](AppDb::Txn& txn) { AppDbConversations::convoTouch(txn, convoId, at, txn.nowMs()); };
            co_await db->events().insertEventWith(row, std::move(touch));
        };
        co_await _host.deliveryRetryStoreBusy(std::move(write));
    }
    if (!self) {
        co_return;
    }
    _host.deliveryConversationChanged(peer);

    const int64_t firstTry = options.scheduledAtMs.value_or(rowTime);
    int rows = 0;
    QSet<QString> done;
    // One device at a time its wire; the outbox rows of a pass then go in
    // one synced commit (writeSealed). The session steps of the seals commit
    // without their own sync: they are ahead of those rows in the log, so
    // the rows' commit makes them durable before any copy can leave.
    std::vector<std::pair<QString, OutboxUpsert>> sealed;
    auto enqueueToDevice = [&](const QString& device) -> QCoro::Task<void> {
        const QString msgId = freshUuid();
        const QByteArray wire = co_await _encryptToPeerSerialized(device, peer, bytes, false, false, true);
        if (!self || !_host.deliveryStore()) {
            throw std::runtime_error("controller disposed");
        }
        OutboxUpsert out
            = delivery_rows::sealedOutboxRow(msgId, device, wire, kUserMessageTtlSeconds, firstTry, rowTime);
        out.correlationId = localEventId;
        out.eventIdRef = localEventId;
        out.payloadEventId = payloadEventId;
        out.convoId = peer;
        out.transportMetaJson = meta;
        out.expiresAtMs = firstTry + kUserMessageTtlSeconds * 1000;
        sealed.emplace_back(device, std::move(out));
    };
    // Answers how many sealed copies could not be written.
    auto writeSealed = [&]() -> QCoro::Task<int> {
        if (sealed.empty()) {
            co_return 0;
        }
        std::vector<std::pair<QString, OutboxUpsert>> batch;
        batch.swap(sealed);
        std::vector<OutboxUpsert> outRows;
        for (const auto& entry : batch) {
            outRows.push_back(entry.second);
        }
        try {
            AppDb* store = _host.deliveryStore();
            if (!store) {
                throw std::runtime_error("controller disposed");
            }
            co_await store->outbox().outboxUpsertMany(std::move(outRows));
        } catch (...) {
            if (!self) {
                throw;
            }
            for (const auto& entry : batch) {
                _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_skip"),
                    {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("peer"), DiagLog::pfx(peer)},
                        {QStringLiteral("to_dev"), DiagLog::pfx(entry.first)},
                        {QStringLiteral("reason"), sendFailureTag(std::current_exception())}});
            }
            co_return static_cast<int>(batch.size());
        }
        for (const auto& entry : batch) {
            ++rows;
            done.insert(entry.first);
            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("outbox_enqueued"),
                {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("peer"), DiagLog::pfx(peer)},
                    {QStringLiteral("msg"), DiagLog::pfx(entry.second.msgId)},
                    {QStringLiteral("to_dev"), DiagLog::pfx(entry.first)},
                    {QStringLiteral("local_event"), DiagLog::pfx(localEventId)}});
        }
        co_return 0;
    };
    auto park = [&]() -> QCoro::Task<void> {
        PendingNoDeviceEntry entry;
        entry.localEventId = localEventId;
        entry.payload = bytes;
        entry.transportMetaJson = meta;
        entry.createdAtMs = rowTime;
        co_await _queuePendingNoDeviceEntry(std::move(entry), peer);
        if (self) {
            _host.deliveryConversationChanged(peer);
        }
    };

    std::exception_ptr failure;
    try {
        std::optional<QStringList> devices;
        try {
            devices = co_await _listRecipientDevicesForSend(peer, ownDevice);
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
            co_await _flushPendingNoDeviceEntries(rowTime, peer, *devices);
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
                            {QStringLiteral("reason"), sendFailureTag(std::current_exception())}});
                }
            }
            failed += co_await writeSealed();
            if (!self) {
                co_return;
            }
            if (failed > 0 || rows == 0) {
                // Second pass with a fresh device list, for the devices that
                // got no row from this call.
                try {
                    detach(refreshContactDevices(peer), &_ctx.diag(), "send_refresh_contact_devices");
                    const QStringList again = co_await _listRecipientDevicesForSend(peer, ownDevice, true);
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
                                    {QStringLiteral("reason"), sendFailureTag(std::current_exception())}});
                        }
                    }
                    co_await writeSealed();
                } catch (...) {
                    if (!self) {
                        co_return;
                    }
                }
            }
            if (rows > 0) {
                _host.deliveryConversationChanged(peer);
                _host.deliveryKickOutbox();
                _ctx.diag().event(QStringLiteral("send"), QStringLiteral("kick_outbox"),
                    {{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("peer"), DiagLog::pfx(peer)},
                        {QStringLiteral("queued_targets"), rows}});
                detach(_mirrorTextMessageToOwnDevices(peer, payload.createdAtMs, disappear, linkPreview, text,
                           payloadEventId, options.replyToPayloadEventId),
                    &_ctx.diag(), "mirror_text_to_own_devices");
                co_return;
            }
            throw SendStateError(
                QStringLiteral("No deliverable target devices for recipient (all fanout attempts failed)."));
        }
        // No device yet: park when the profile exists on the key server.
        bool exists = false;
        try {
            exists = co_await _host.deliveryProfileExists(peer);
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
    if (!self || !_host.deliveryStore()) {
        std::rethrow_exception(failure);
    }
    // The failure path: an event without any outbox row is failed.
    try {
        const int64_t written = co_await _host.deliveryStore()->outbox().outboxCountForEventRef(localEventId);
        if (self && _host.deliveryStore() && written == 0) {
            co_await _host.deliveryStore()->deliveryState().updateEventLocalState(
                localEventId, QStringLiteral("failed"), QStringLiteral("no_deliverable_target"));
            if (self) {
                _host.deliveryConversationChanged(peer);
            }
        }
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

} // namespace quorvell
