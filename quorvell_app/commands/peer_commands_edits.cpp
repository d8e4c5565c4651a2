// Edits (inbound and the user's own), the user's reactions and the
// delete-for-everyone decision.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service_p.h"

#include "conversations/conversation_records.h"
#include "conversations/conversations_service.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "delivery/delivery_service.h"
#include "diagnostics/short_reason.h"
#include "messaging/command_text.h"
#include "messaging/content_commands.h"
#include "models/e2e_payload_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"

#include <QPointer>

namespace quorvell {

using namespace peer_commands_p;

namespace {

// A stored text that is itself a hidden command is never rewritten by an
// edit; shown commands (forwards, polls, events) are.
bool editableStoredText(const QString& text)
{
    const QString lead = withoutLeadingSpace(text).toString();
    if (lead.startsWith(QLatin1String(commandprefix::kDeleteForAll))) {
        return false;
    }
    if (!lead.startsWith(QLatin1String("__quorvell_"))) {
        return true;
    }
    return isForwardCommandText(lead) || isPollCommandText(lead) || isEventCommandText(lead);
}

} // namespace

QCoro::Task<void> PeerCommandsService::_handleEdit(InboundCommand command)
{
    const std::optional<EditMessageCommand> edit = parseEditMessageCommand(command.text);
    if (!edit) {
        co_return;
    }
    std::vector<MsgMentionV1> mentions;
    for (const Json& value : edit->mentions) {
        try {
            if (std::optional<MsgMentionV1> mention = MsgMentionV1::fromJson(value)) {
                mentions.push_back(std::move(*mention));
            }
        } catch (...) {
        }
    }
    const QString own = _host.commandsOwnProfileId().trimmed();
    const QString dev = command.senderDeviceId.trimmed();
    const bool ownEdit = (!dev.isEmpty() && _host.commandsIsOwnDevice(dev))
        || (!own.isEmpty() && command.senderProfileId.trimmed() == own);
    co_await _applyMessageEditLocal(edit->convoId, std::move(mentions), edit->payloadEventId, ownEdit, edit->text,
        nonEmptyText(command.senderDeviceId), nonEmptyText(command.senderProfileId));
}

QCoro::Task<bool> PeerCommandsService::_applyMessageEditLocal(QString convoId, std::vector<MsgMentionV1> mentions,
    QString payloadEventId, bool own, QString newText, std::optional<QString> editingSenderDeviceId,
    std::optional<QString> editingSenderProfileId)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    ContentCryptoProvider* crypto = _host.commandsContentCrypto();
    const QString convo = convoId.trimmed();
    const QString payloadId = payloadEventId.trimmed();
    if (!store || !crypto || convo.isEmpty() || payloadId.isEmpty()) {
        co_return false;
    }
    const DbRows rows = co_await store->events().eventsByPayloadEventId(convo, payloadId);
    if (!self || rows.empty()) {
        co_return false;
    }
    bool rewritten = false;
    bool allScheduled = true;
    for (const DbRow& row : rows) {
        allScheduled = allScheduled && row.text(u"local_state") == QLatin1String("scheduled");
        const QString eventId = row.text(u"event_id");
        const QString rowDevice = row.text(u"sender_device_id");
        if (eventId.isEmpty() || rowDevice.isEmpty()
            || row.optText(u"type").value_or(QStringLiteral("msg")) != QLatin1String("msg")) {
            continue;
        }
        EditRowFacts facts;
        facts.ownEdit = own;
        facts.rowFromOwnDevice = _host.commandsIsOwnDevice(rowDevice);
        facts.room = isRoomConvoId(convo);
        facts.convoId = convo;
        facts.editingDeviceId = editingSenderDeviceId.value_or(QString());
        facts.editingProfileId = editingSenderProfileId.value_or(QString());
        facts.rowSenderDeviceId = rowDevice;
        if (facts.room && !own && !facts.rowFromOwnDevice && rowDevice != facts.editingDeviceId.trimmed()) {
            facts.rowSenderProfile = co_await store->contacts().deviceProfileCached(rowDevice);
            if (!self) {
                co_return false;
            }
        }
        if (!editMayRewriteRow(facts)) {
            continue;
        }
        const E2eEventPtr stored = co_await _conversations.payloadEventForChatEvent(ChatEvent::fromRow(row));
        if (!self) {
            co_return false;
        }
        const auto msg = std::dynamic_pointer_cast<const MsgEventV1>(stored);
        if (!msg || !editableStoredText(msg->text)) {
            continue;
        }
        auto edited = std::make_shared<MsgEventV1>(*msg);
        edited->text = newText;
        edited->mentions = mentions;
        const int64_t createdAt = row.integer(u"created_at_ms", 0);
        const E2ePayloadV1 payload(rowDevice, createdAt < 1 ? _now() : createdAt, {edited});
        const QString sealed = QString::fromLatin1(b64Encode(crypto->encrypt(payload.encode())));
        EventEnvelope envelope;
        envelope.eventId = eventId;
        envelope.ciphertextB64 = sealed;
        envelope.localCiphertextB64 = sealed;
        envelope.createdAtMs = createdAt;
        envelope.localState = row.optText(u"local_state").value_or(QStringLiteral("received"));
        envelope.payloadEventId = payloadId;
        co_await store->events().updateEventEnvelope(envelope);
        if (!self) {
            co_return false;
        }
        rewritten = true;
    }
    if (!rewritten) {
        co_return false;
    }
    _conversations.bumpConvoPreviewEpochForState(convo);
    _changed(convo);
    if (!allScheduled) {
        co_await _markMessageEdited(convo, payloadId);
        if (!self) {
            co_return true;
        }
        _changed(convo);
    }
    co_return true;
}

QCoro::Task<void> PeerCommandsService::_markMessageEdited(QString convoId, QString payloadEventId)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    const QString convo = convoId.trimmed();
    if (!store || convo.isEmpty()) {
        co_return;
    }
    // Read, change and write in one turn of the store's order: the edits of
    // one conversation are applied one after another on this loop, so the
    // awaited read sees every earlier write.
    QStringList ids;
    try {
        const std::optional<QString> stored = co_await store->kv().localKvGet(QLatin1String(kEditedKeyPrefix) + convo);
        if (stored) {
            if (const std::optional<Json> list = parseJson(stored->toUtf8()); list && list->is_array()) {
                for (const Json& item : *list) {
                    if (item.is_string()) {
                        ids << QString::fromStdString(item.get<std::string>());
                    }
                }
            }
        }
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    ids.removeAll(payloadEventId);
    ids << payloadEventId;
    if (ids.size() > kEditedLimit) {
        ids = ids.mid(ids.size() - kEditedLimit);
    }
    Json list = Json::array();
    for (const QString& id : ids) {
        list.push_back(id.toStdString());
    }
    _conversations.noteEditedPayloadIds(convo, QSet<QString>(ids.begin(), ids.end()));
    try {
        co_await store->kv().localKvSet(
            QLatin1String(kEditedKeyPrefix) + convo, QString::fromStdString(dumpJson(list)));
    } catch (...) {
    }
}

QCoro::Task<bool> PeerCommandsService::editTextMessage(
    QString convoId, std::vector<MsgMentionV1> mentions, QString payloadEventId, QString newText)
{
    QPointer<PeerCommandsService> self(this);
    const QString convo = convoId.trimmed();
    const QString payloadId = payloadEventId.trimmed();
    const QString text = newText.trimmed();
    AppDb* store = _host.commandsStore();
    if (convo.isEmpty() || payloadId.isEmpty() || text.isEmpty() || !store) {
        co_return false;
    }
    const bool applied = co_await _applyMessageEditLocal(convo, mentions, payloadId, true, text, {}, {});
    if (!self || !applied) {
        co_return false;
    }
    const DbRows rows = co_await store->events().eventsByPayloadEventId(convo, payloadId);
    if (!self) {
        co_return false;
    }
    for (const DbRow& row : rows) {
        if (row.text(u"local_state") == QLatin1String("scheduled")) {
            co_return true;
        }
    }
    std::vector<Json> mentionJson;
    for (const MsgMentionV1& mention : mentions) {
        mentionJson.push_back(mention.toJson());
    }
    const int64_t now = _now();
    if (!isRoomConvoId(convo)) {
        QString own = _host.commandsOwnProfileId().trimmed();
        if (own.isEmpty()) {
            own = QStringLiteral("unknown");
        }
        QString peer = convo;
        if (peer.startsWith(QLatin1String("req:"))) {
            peer = peer.mid(4).trimmed();
        }
        if (!peer.isEmpty() && !peer.startsWith(QLatin1String("dev:"))) {
            ControlMessageOptions options;
            options.ttlSeconds = 604'800;
            try {
                // The unverified-device gate applies: an edit carries text.
                co_await _delivery.sendControlMessage(
                    buildEditMessageCommand(own, now, mentionJson, payloadId, text), peer, options);
            } catch (const std::exception& e) {
                _ctx.diag().event(QStringLiteral("edit"), QStringLiteral("send_failed"),
                    {{QStringLiteral("convo"), DiagLog::pfx(convo)}, {QStringLiteral("err"), shortErrorTag(e)}});
            }
            if (!self) {
                co_return true;
            }
        }
    }
    detach(_delivery._mirrorMessageEditToOwnDevices(convo, now, mentionJson, payloadId, text), &_ctx.diag(),
        "edit_mirror");
    co_return true;
}

// ---- The user's reactions ----

QCoro::Task<void> PeerCommandsService::toggleMessageReaction(QString convoId, QString emoji, QString payloadEventId)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    const QString e = emoji.trimmed();
    if (!store || e.isEmpty()) {
        co_return;
    }
    if (isRoomConvoId(convoId.trimmed())) {
        // Room reactions follow the room's policy, which this build has not.
        throw std::runtime_error("notMember");
    }
    QString actor = _host.commandsOwnProfileId().trimmed();
    if (actor.isEmpty()) {
        actor = QStringLiteral("unknown");
    }
    const std::optional<DbRow> current = co_await store->events().messageReactionGetForProfile(payloadEventId, actor);
    if (!self) {
        co_return;
    }
    if (current && current->text(u"emoji") == e) {
        co_await store->events().messageReactionDelete(payloadEventId, actor);
    } else {
        // Plain locals: GCC 12 miscompiles a conditional inside a co_await
        // argument list.
        const std::optional<QString> nickname = _host.commandsOwnNickname();
        std::optional<QString> name;
        if (nickname) {
            name = nonEmptyText(*nickname);
        }
        const std::optional<QString> avatar = _host.commandsOwnAvatarPath();
        co_await store->events().messageReactionUpsert(payloadEventId, convoId.trimmed(), actor, e, name, avatar);
    }
    if (self) {
        _changed(convoId.trimmed());
    }
}

QCoro::Task<void> PeerCommandsService::broadcastReactionUpdate(
    QString convoId, QString emoji, QString payloadEventId, bool removed)
{
    QPointer<PeerCommandsService> self(this);
    QString actor = _host.commandsOwnProfileId().trimmed();
    if (actor.isEmpty()) {
        actor = QStringLiteral("unknown");
    }
    QString peer = convoId.trimmed();
    if (peer.startsWith(QLatin1String("req:"))) {
        peer = peer.mid(4);
    }
    peer = peer.trimmed();
    if (peer.isEmpty() || isRoomConvoId(peer)) {
        co_return;
    }
    const std::optional<QString> name = _host.commandsOwnNickname();
    const std::optional<QString> avatar = _host.commandsOwnAvatarPath();
    co_await _delivery.sendControlMessage(
        buildReactionCommand(convoId.trimmed(), payloadEventId, emoji, removed, actor, name, avatar), peer);
    if (!self) {
        co_return;
    }
    detach(_delivery._mirrorReactionToOwnDevices(
               avatar, name, actor, convoId.trimmed(), _now(), emoji, removed, payloadEventId),
        &_ctx.diag(), "reaction_mirror");
}

// ---- Delete for everyone ----

QCoro::Task<QSet<QString>> PeerCommandsService::authorizeDeleteForAll(
    QString convoId, std::vector<DeleteForAllCommandRow> commands)
{
    QPointer<PeerCommandsService> self(this);
    QSet<QString> result;
    AppDb* store = _host.commandsStore();
    const QString convo = convoId.trimmed();
    if (!store || commands.empty()) {
        co_return result;
    }
    const bool room = isRoomConvoId(convo);
    const QString own = _host.commandsOwnProfileId().trimmed();
    QHash<QString, std::optional<QString>> profiles;
    auto profileOf = [&](const QString& device) -> QCoro::Task<std::optional<QString>> {
        if (_host.commandsIsOwnDevice(device)) {
            co_return own.isEmpty() ? std::nullopt : std::optional<QString>(own);
        }
        if (!profiles.contains(device)) {
            std::optional<QString> found = co_await store->contacts().deviceProfileCached(device);
            profiles.insert(device, found ? nonEmptyText(*found) : std::nullopt);
        }
        co_return profiles.value(device);
    };
    QStringList doomed;
    for (const DeleteForAllCommandRow& command : commands) {
        const QString sender = command.senderDeviceId.trimmed();
        if (sender.isEmpty()) {
            continue;
        }
        const bool senderOwn = _host.commandsIsOwnDevice(sender);
        const QString state = command.localState.trimmed();
        if (senderOwn
            && (state == QLatin1String("pending") || state == QLatin1String("failed")
                || state == QLatin1String("scheduled"))) {
            continue;
        }
        for (const QString& rawTarget : parseDeleteForAllCommand(command.text)) {
            const QString target = rawTarget.trimmed();
            if (target.isEmpty() || result.contains(target)) {
                continue;
            }
            const QString key = convo + u'|' + sender + u'|' + target;
            if (_deleteAuthorized.contains(key)) {
                result.insert(target);
                continue;
            }
            const DbRows rows = co_await store->events().eventsByPayloadEventId(convo, target);
            if (!self) {
                co_return result;
            }
            QStringList counted;
            for (const DbRow& row : rows) {
                const QString rowDevice = row.text(u"sender_device_id").trimmed();
                const QString eventId = row.text(u"event_id");
                if (rowDevice.isEmpty() || eventId.isEmpty() || rowDevice == QLatin1String("unknown")) {
                    continue;
                }
                const bool rowOwn = _host.commandsIsOwnDevice(rowDevice);
                bool counts = rowDevice == sender || (rowOwn && senderOwn);
                if (!counts && !room && !rowOwn && !senderOwn) {
                    counts = true;
                }
                if (!counts) {
                    const std::optional<QString> a = co_await profileOf(rowDevice);
                    const std::optional<QString> b = co_await profileOf(sender);
                    if (!self) {
                        co_return result;
                    }
                    counts = a && b && *a == *b;
                }
                if (counts) {
                    counted << eventId;
                }
            }
            if (!counted.isEmpty()) {
                if (_deleteAuthorized.size() >= 5'000 && !_deleteAuthorizedOrder.empty()) {
                    _deleteAuthorized.remove(_deleteAuthorizedOrder.front());
                    _deleteAuthorizedOrder.pop_front();
                }
                _deleteAuthorized.insert(key, true);
                _deleteAuthorizedOrder.push_back(key);
                result.insert(target);
                doomed << counted;
            }
        }
    }
    if (!doomed.isEmpty()) {
        try {
            co_await store->events().deleteEventsByIds(doomed);
        } catch (...) {
        }
        if (self) {
            _changed(convo);
        }
    }
    co_return result;
}

} // namespace quorvell
