// The payload dispatcher: room key wires, receipts, the sender's standing
// (blocked, refused by the audience, a stranger), the commands handed to the
// handlers registered with the router, and the stored timeline event with its
// notification and delivered receipt.

#include "inbound/inbound_host.h"
#include "inbound/inbound_router.h"
#include "inbound/inbound_service.h"
#include "inbound/inbound_service_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "delivery/delivery_service.h"
#include "messaging/command_text.h"
#include "messaging/inbound_envelope.h"
#include "messaging/inbound_frame.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_receipts.h"
#include "storage/app_db_requests.h"

#include <QPointer>

namespace quorvell {

using inbound_p::kInbox;

namespace {

bool isRoomKeyWireEvent(const E2eEventV1& e)
{
    const QString t = e.type();
    return t == QLatin1String(RoomKeyEventV1::kType) || t == QLatin1String(RoomMessageEventV1::kType)
        || t == QLatin1String(RoomKeyRequestEventV1::kType) || t == QLatin1String(RoomKeyAckEventV1::kType);
}

QString normalizeReceiptStatus(const QString& status)
{
    return status.trimmed().toLower();
}

std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

bool InboundService::_inboundSenderIsOwn(
    const std::optional<QString>& senderDeviceId, const std::optional<QString>& senderProfileId) const
{
    const QString dev = senderDeviceId.value_or(QString()).trimmed();
    if (!dev.isEmpty() && _host.inboundIsOwnDevice(dev)) {
        return true;
    }
    const QString own = _host.inboundOwnProfileId().trimmed();
    return !own.isEmpty() && own == senderProfileId.value_or(QString()).trimmed();
}

void InboundService::_maybeLearnPeerDeviceOnInbound(const QString& senderProfileId, const QString& senderDeviceId)
{
    try {
        if (_delivery.cachedRecipientDevices(senderProfileId).contains(senderDeviceId)) {
            return;
        }
        const int64_t now = _ctx.clock().nowMs();
        if (now - _inbound.peerDeviceLearnAtMs.value(senderProfileId) <= 14'999) {
            return;
        }
        _inbound.peerDeviceLearnAtMs[senderProfileId] = now;
        detach(_host.inboundRefreshContactDevices(senderProfileId), &_ctx.diag(), "peer_device_learn");
    } catch (...) {
    }
}

QCoro::Task<bool> InboundService::_handleDecryptedInboundPayload(QString ciphertextB64, QString msgId, int64_t now,
    E2ePayloadV1 payload, QByteArray plaintext, std::optional<QString> senderDeviceId,
    std::optional<QString> senderProfileId, bool fromDeferredReplay, int roomKeyWireDepth, bool senderAttested)
{
    QPointer<InboundService> self(this);
    DiagLog& diag = _ctx.diag();
    AppDb* store = _host.inboundStore();
    if (!store) {
        co_return false;
    }
    const QString ownDeviceId = _host.inboundOwnDeviceId().trimmed();
    const QString senderDev = senderDeviceId.value_or(QString()).trimmed();
    const QString senderProfile = senderProfileId.value_or(QString()).trimmed();
    const bool own = _inboundSenderIsOwn(senderDeviceId, senderProfileId);

    std::vector<std::shared_ptr<const MsgEventV1>> messages;
    std::vector<std::shared_ptr<const ReceiptEventV1>> receipts;
    bool allRoomKeyWires = !payload.events.empty();
    for (const E2eEventPtr& e : payload.events) {
        if (auto m = std::dynamic_pointer_cast<const MsgEventV1>(e)) {
            messages.push_back(m);
        } else if (auto r = std::dynamic_pointer_cast<const ReceiptEventV1>(e)) {
            receipts.push_back(r);
        }
        allRoomKeyWires = allRoomKeyWires && isRoomKeyWireEvent(*e);
    }

    // 1. Attestation notice.
    if (!senderAttested && !senderDev.isEmpty() && senderDev != ownDeviceId && _host.inboundIsOwnDevice(senderDev)) {
        int controls = 0;
        for (const auto& m : messages) {
            controls += isHiddenMessageControlText(m->text) ? 1 : 0;
        }
        if (controls > 0) {
            diag.event(kInbox, QStringLiteral("own_cmd_unattested"),
                {{QStringLiteral("sender_dev"), DiagLog::pfx(senderDev)}, {QStringLiteral("controls"), controls},
                    {QStringLiteral("replay"), fromDeferredReplay}});
        }
    }

    // 2. Room key wires.
    if (allRoomKeyWires) {
        const bool handled = co_await _handoffs.rooms->handleRoomKeyWires(
            payload, msgId, now, senderAttested, senderDev, senderProfile, roomKeyWireDepth);
        co_return handled;
    }

    // 3. Receipts.
    if (!receipts.empty()) {
        QString receiptSender = senderProfile;
        if (receiptSender.isEmpty() && !senderDev.isEmpty()) {
            receiptSender = (co_await store->contacts().deviceProfileCached(senderDev)).value_or(QString()).trimmed();
            if (!self) {
                co_return false;
            }
        }
        bool anyRead = false;
        for (const auto& r : receipts) {
            anyRead = anyRead || normalizeReceiptStatus(r->status) == QLatin1String("read");
        }
        if (anyRead && !senderProfile.isEmpty()) {
            const int64_t seen = payload.createdAtMs < 1 || payload.createdAtMs >= now ? now : payload.createdAtMs;
            co_await store->contacts().profileMetaUpdateLastSeen(senderProfile, seen);
            if (!self) {
                co_return false;
            }
        }
        if (!own) {
            QStringList deliveredSet;
            QStringList readSet;
            for (const auto& r : receipts) {
                const QString status = normalizeReceiptStatus(r->status);
                const QString ref = r->refEventId.trimmed();
                if (ref.isEmpty()) {
                    continue;
                }
                const std::optional<QString> convo = co_await store->receipts().convoIdForPayloadEventId(ref);
                if (!self) {
                    co_return false;
                }
                const bool room = convo && convo->startsWith(QLatin1String("group:"));
                if (room && !receiptSender.isEmpty()) {
                    co_await store->receipts().roomMessageReceiptUpsert(
                        ref, nonEmpty(senderDev), receiptSender, status, now);
                }
                // A direct message is receipted only by the person it went
                // to: a receipt from anyone else for it changes nothing.
                if (convo && !room && *convo != receiptSender) {
                    diag.event(QStringLiteral("receipt"), QStringLiteral("foreign_receipt_ignored"),
                        {{QStringLiteral("convo"), DiagLog::pfx(*convo)},
                            {QStringLiteral("sender_dev"), DiagLog::pfx(senderDev)}});
                    continue;
                }
                if (status == QLatin1String("delivered") || status == QLatin1String("read")) {
                    co_await store->receipts().updateLocalStateByPayloadEventId(status, ref);
                    if (convo && !room) {
                        (status == QLatin1String("read") ? readSet : deliveredSet) << ref;
                    }
                } else if (status == QLatin1String("nack_undecryptable")
                    && r->refKind.value_or(QString()) == QLatin1String("msg_id")) {
                    _handoffs.reliability->handleNackUndecryptableReceipt(senderDev, receiptSender, r->refSe, ref);
                }
                if (!self) {
                    co_return false;
                }
            }
            const std::optional<QString> peer = nonEmpty(receiptSender);
            if (!deliveredSet.isEmpty()) {
                _handoffs.reliability->mirrorReceiptsToOwnDevices(peer, deliveredSet, QStringLiteral("delivered"));
            }
            if (!readSet.isEmpty()) {
                _handoffs.reliability->mirrorReceiptsToOwnDevices(peer, readSet, QStringLiteral("read"));
            }
        }
        if (receipts.size() == payload.events.size()) {
            _host.inboundConversationsChanged();
            co_return true;
        }
    }

    const E2eEventPtr primary = inboundPrimaryEvent(payload);
    const bool visible = primary && inboundEventIsVisibleMessage(*primary);
    const auto primaryMsg = std::dynamic_pointer_cast<const MsgEventV1>(primary);
    const auto primaryAtt = std::dynamic_pointer_cast<const AttachmentEventV1>(primary);
    const auto primarySticker = std::dynamic_pointer_cast<const StickerEventV1>(primary);
    const auto primaryCall = std::dynamic_pointer_cast<const CallEventV1>(primary);

    // A profile that is blocked has no effect at all: its commands are not
    // run either.
    std::optional<QString> primaryPayloadId;
    if (primaryMsg) {
        primaryPayloadId = nonEmpty(primaryMsg->eventId);
    } else if (primaryAtt) {
        primaryPayloadId = nonEmpty(primaryAtt->eventId);
    } else if (primarySticker) {
        primaryPayloadId = nonEmpty(primarySticker->eventId);
    } else if (primaryCall) {
        primaryPayloadId = nonEmpty(primaryCall->eventId);
    }
    // The sender's standing and where the payload is already stored, in one
    // read on this thread: every write an earlier envelope awaited is seen.
    const bool standingNeeded = !own && !senderProfile.isEmpty();
    const bool dedupNeeded = visible && !own && primaryPayloadId.has_value();
    InboundSenderStanding standing;
    if (standingNeeded || dedupNeeded) {
        // Plain locals: GCC 12 miscompiles a conditional temporary inside a
        // co_await argument list.
        QString standingOf;
        QString dedupOf;
        if (standingNeeded) {
            standingOf = senderProfile;
        }
        if (dedupNeeded) {
            dedupOf = *primaryPayloadId;
        }
        standing = co_await store->inbox().inboundSenderStanding(standingOf, dedupOf);
        if (!self) {
            co_return false;
        }
    }
    bool contact = false;
    if (standingNeeded) {
        if (standing.blocked) {
            co_return true;
        }
        contact = standing.contact;
        if (!contact && standing.requestStatus.value_or(QString()) == QLatin1String("blocked")) {
            co_return true;
        }
    }
    // 4. Control attachments.
    bool handled = co_await _handoffs.attachments->handleInboundAttachmentCommands(payload, senderDev, senderProfile);
    if (!self) {
        co_return false;
    }

    // 5. Commands. Each goes to the handler its service registered; when a
    // kind has none yet, the payload is not counted as handled and nothing of
    // it is applied: its envelope stays with the relay (and may go to
    // quarantine), its plaintext in the inbound journal, until the handler
    // registers and the kept commands are replayed.
    std::vector<InboundCommand> commands;
    for (const auto& m : messages) {
        const std::optional<InboundCommandKind> kind = recogniseInboundCommand(m->text);
        if (!kind) {
            continue;
        }
        if (*kind == InboundCommandKind::roomMessage) {
            const std::optional<Json> obj = decodeCommandPayload(m->text, commandprefix::kGroupMsg);
            const bool complete = obj && obj->is_object() && obj->value("room_id", Json()).is_string()
                && obj->value("event_id", Json()).is_string();
            if (!complete) {
                continue;
            }
            if (!_host.inboundContentCrypto()) {
                co_return false;
            }
        }
        // Own-device mirrors written before the content key is loaded would
        // leave rows that can never be read, and an edit cannot reseal the
        // row it rewrites: they wait for the key.
        if (commandNeedsContentKey(*kind, own) && !_host.inboundContentCrypto()) {
            co_return false;
        }
        InboundCommand command;
        command.kind = *kind;
        command.text = m->text;
        command.messageId = msgId;
        command.nowMs = now;
        command.payloadCreatedAtMs = payload.createdAtMs;
        command.senderDeviceId = senderDev;
        command.senderProfileId = senderProfile;
        command.ownSender = own;
        command.senderAttested = senderAttested;
        command.fromDeferredReplay = fromDeferredReplay;
        command.roomKeyWireDepth = roomKeyWireDepth;
        command.ciphertextB64 = ciphertextB64;
        commands.push_back(std::move(command));
    }
    std::vector<InboundCommandKind> kinds;
    for (const InboundCommand& command : commands) {
        kinds.push_back(command.kind);
    }
    if (!_router.canHandleAll(kinds)) {
        for (const InboundCommandKind kind : kinds) {
            if (!_router.hasHandler(kind)) {
                diag.event(kInbox, QStringLiteral("command_kept_no_handler"),
                    {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("kind"), toText(kind)}});
                break;
            }
        }
        _router.noteEnvelopeKept(msgId);
        co_return false;
    }
    for (InboundCommand& command : commands) {
        const bool routed = co_await _router.route(std::move(command));
        if (!self) {
            co_return false;
        }
        if (!routed) {
            // Its handler went while an earlier command ran.
            co_return false;
        }
        handled = true;
    }

    // 6. A payload that carried a command stores no timeline event.
    if (handled) {
        co_return true;
    }

    // The audience decides over what would be stored as a message from the
    // sender. Commands are not messages: the QR pairing introduction comes
    // from someone who is not a contact yet, and a room invite or a room's
    // traffic from members who need not be contacts, so they reached their
    // handlers above whatever the audience says.
    if (standingNeeded) {
        if ((primaryMsg || primaryAtt || primarySticker)
            && !_handoffs.profiles->audienceAllows(QStringLiteral("messages"), contact)) {
            co_return true;
        }
        if (primaryAtt && primaryAtt->mime.value_or(QString()).toLower().startsWith(QLatin1String("audio/"))
            && !_handoffs.profiles->audienceAllows(QStringLiteral("voice_messages"), contact)) {
            co_return true;
        }
    }

    // 7. Primary event.
    _host.inboundNoteInteractiveActivity();
    const int64_t eventAt = payload.createdAtMs < 1 ? now : payload.createdAtMs;

    // 8. Preview text (stickers and calls get theirs from their subsystems).
    std::optional<QString> preview;
    if (primaryMsg && visible) {
        preview = visibleMessageText(primaryMsg->text);
    }

    // 9. Hidden payloads from strangers.
    if (!visible && !own) {
        const QString peer = !senderProfile.isEmpty() ? senderProfile
            : !senderDev.isEmpty()                    ? provisionalConvoId(senderDev)
                                                      : QString();
        if (!peer.isEmpty()) {
            const bool known = contact;
            const std::optional<DbRow> convo = co_await store->conversations().convoGet(peer);
            if (!self) {
                co_return false;
            }
            if (!known && !convo) {
                diag.event(kInbox, QStringLiteral("drop_invisible_from_unknown"),
                    {{QStringLiteral("peer"), DiagLog::pfx(peer)},
                        {QStringLiteral("event"), primary ? primary->type() : QStringLiteral("none")}});
                co_return true;
            }
        }
    }

    // 10. Sender profile: a stranger's first message makes it a contact.
    bool acceptedNow = false;
    if (!own && !senderProfile.isEmpty()) {
        if (!contact) {
            co_await store->requests().requestAccept(senderProfile);
            if (!self) {
                co_return false;
            }
            acceptedNow = true;
            detach(_host.inboundRefreshContactDevices(senderProfile), &diag, "auto_accept_devices");
            detach(_handoffs.profiles->refreshProfileMeta(senderProfile), &diag, "auto_accept_meta");
            diag.event(QStringLiteral("request"), QStringLiteral("auto_accept_inbound"),
                {{QStringLiteral("peer"), DiagLog::pfx(senderProfile)}});
        }
        _host.inboundClearConversationTyping(senderProfile);
    }

    // 11. Conversation.
    const QString convoId = inboundConvoId(senderProfileId, senderDeviceId);

    // 12. Clear-history cutoff.
    if (_inboundDroppedByClearCutoff(convoId, eventAt)) {
        co_return true;
    }

    // 13. The row keeps a local copy under the content key. Without the key
    // the row could never be read again (its ratchet keys are spent): the
    // envelope and its journal row wait until the key is loaded.
    if (!_host.inboundContentCrypto()) {
        diag.event(
            kInbox, QStringLiteral("apply_deferred_no_content_key"), {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
        co_return false;
    }
    QString localCiphertext;
    try {
        localCiphertext = QString::fromLatin1(b64Encode(_host.inboundContentCrypto()->encrypt(plaintext)));
    } catch (...) {
        diag.event(
            kInbox, QStringLiteral("apply_deferred_seal_failed"), {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
        co_return false;
    }
    const std::optional<QString> payloadEventId = primaryPayloadId;
    const bool receiptKind = primaryMsg || primaryAtt || primarySticker;
    const bool queueReceipt = !senderDev.isEmpty() && !senderProfile.isEmpty() && !_host.inboundIsOwnDevice(senderDev)
        && !ownDeviceId.isEmpty() && receiptKind && payloadEventId.has_value();

    // 14. The same payload again: nothing new, the delivered receipt again.
    if (dedupNeeded) {
        // Accepting the request may have moved its rows into this chat.
        if (acceptedNow) {
            const QString payloadOnly = *payloadEventId;
            standing = co_await store->inbox().inboundSenderStanding(QString(), payloadOnly);
            if (!self) {
                co_return false;
            }
        }
        const std::optional<QString>& storedIn = standing.convoOfPayload;
        if (storedIn && *storedIn == convoId) {
            diag.event(kInbox, QStringLiteral("apply_dedup_payload"),
                {{QStringLiteral("convo"), DiagLog::pfx(convoId)},
                    {QStringLiteral("payload"), DiagLog::pfx(*payloadEventId)}});
            if (queueReceipt) {
                try {
                    co_await store->receipts().pendingReceiptUpsert(
                        convoId, now, *payloadEventId, senderDev, senderProfile, QStringLiteral("delivered"), now);
                    diag.event(QStringLiteral("receipt"), QStringLiteral("redelivered_on_dup"),
                        {{QStringLiteral("peer"), DiagLog::pfx(senderProfile)},
                            {QStringLiteral("to_dev"), DiagLog::pfx(senderDev)}});
                    if (self) {
                        _handoffs.reliability->startReceiptFlush();
                    }
                } catch (...) {
                }
            }
            co_return true;
        }
    }
    // 15. Storing. The conversation, the row, the conversation's activity,
    // the sender's last-seen time and the delivered receipt owed for the row
    // commit together: one synced write per message, and a row is never
    // stored without its receipt.
    const std::optional<int64_t> disappear = visible ? disappearSecondsOf(*primary) : std::nullopt;
    EventInsert row;
    row.eventId = msgId;
    row.convoId = convoId;
    row.createdAtMs = eventAt;
    row.type = inboundRowType(primary.get(), visible);
    row.senderDeviceId = senderDev.isEmpty() ? QStringLiteral("unknown") : senderDev;
    row.ciphertextB64 = ciphertextB64;
    row.localCiphertextB64 = localCiphertext;
    row.localState = own ? QStringLiteral("sent") : QStringLiteral("received");
    if (own) {
        row.readAtMs = now;
    }
    row.payloadEventId = payloadEventId;
    row.disappearSeconds = disappear;
    if (own && disappear && *disappear > 0) {
        row.expiresAtMs = eventAt + *disappear * 1000;
    }
    const bool touch = visible;
    const std::optional<QString> seenProfile
        = visible && !senderProfile.isEmpty() ? std::optional<QString>(senderProfile) : std::nullopt;
    const int64_t seenAt = eventAt < 1 || eventAt >= now ? now : eventAt;
    std::optional<PendingReceipt> receipt;
    if (queueReceipt && !own) {
        receipt
            = PendingReceipt{senderDev, *payloadEventId, senderProfile, convoId, QStringLiteral("delivered"), now, now};
    }
    std::function<void(AppDb::Txn&)> alongside = [convoId, now, touch, seenProfile, seenAt, receipt](AppDb::Txn& txn) {
        AppDbConversations::ensure1to1(txn, convoId, txn.nowMs());
        if (touch) {
            AppDbConversations::convoTouch(txn, convoId, now, txn.nowMs());
        }
        if (seenProfile) {
            AppDbContacts::profileMetaUpdateLastSeen(*seenProfile, seenAt, txn);
        }
        if (receipt) {
            AppDbReceipts::pendingReceiptUpsert(*receipt, txn);
        }
    };
    // Without its own sync: nothing outside waits on the row. It is after
    // its envelope's session step in the log and before the envelope's seen
    // mark, whose synced commit precedes the acknowledgement; lost with a
    // power cut before that, the envelope comes again.
    std::optional<QCoro::Task<void>> insert;
    {
        const AppDb::DeferredSync deferred(store);
        insert.emplace(store->events().insertEventWith(std::move(row), std::move(alongside)));
    }
    co_await std::move(*insert);
    if (!self) {
        co_return false;
    }

    // 16. After storing.
    if (disappear && *disappear > 0) {
        _host.inboundKickDisappearingSweep();
    }
    if (own) {
        diag.event(QStringLiteral("selfsync"), QStringLiteral("direct_raw_own_persisted_sent"),
            {{QStringLiteral("convo"), DiagLog::pfx(convoId)}, {QStringLiteral("evt"), DiagLog::pfx(msgId)},
                {QStringLiteral("sender_dev"), DiagLog::pfx(senderDev)}});
    }
    if (visible) {
        const bool notify = !primaryCall || primaryCall->result == CallRecordResult::missed;
        if (notify) {
            co_await _host.inboundMaybeNotifyIncomingConvo(convoId, preview, senderDev, senderProfile, eventAt, msgId);
            if (!self) {
                co_return false;
            }
        }
    }
    co_await _handoffs.attachments->persistInboundAttachmentMetadata(payload, convoId);
    if (!self) {
        co_return false;
    }
    _handoffs.attachments->prefetchInboundAttachmentBlobs(payload, convoId);
    if (!senderDev.isEmpty() && !senderProfile.isEmpty() && !_host.inboundIsOwnDevice(senderDev)) {
        _maybeLearnPeerDeviceOnInbound(senderProfile, senderDev);
    }
    if (receipt) {
        if (_host.inboundInBackground()) {
            diag.event(QStringLiteral("receipt"), QStringLiteral("flush_deferred_background"));
        } else {
            _handoffs.reliability->startReceiptFlushAfterInbound();
        }
    }
    _host.inboundConversationChanged(convoId);
    co_return true;
}

bool InboundService::_inboundDroppedByClearCutoff(const QString& convoId, int64_t eventAtMs)
{
    PreferencesStore* prefs = _host.inboundPreferences();
    if (!prefs) {
        return false;
    }
    const int64_t cutoff = prefs->getInt(QStringLiteral("convo_history_clear_cutoff_v1_") + convoId).value_or(0);
    return cutoff > 0 && eventAtMs <= cutoff;
}

} // namespace quorvell
