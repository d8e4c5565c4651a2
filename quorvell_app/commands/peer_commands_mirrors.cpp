// What the user's other devices tell this one: a sent text, the read
// position, applied receipts and reactions. Only an own sender counts; a
// mirror repeated (a retry, a history transfer that brought the same
// message) changes nothing the second time. The dispatcher keeps mirrors
// that arrive before the content key, so they come here again once it is
// loaded.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service_p.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/self_mirror_commands.h"
#include "models/e2e_payload_v1.h"
#include "models/link_preview_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_receipts.h"

#include <QPointer>

namespace quorvell {

using namespace peer_commands_p;

QCoro::Task<bool> PeerCommandsService::_selfMirrorPayloadAlreadyApplied(QString convoId, QString payloadEventId)
{
    AppDb* store = _host.commandsStore();
    const QString convo = convoId.trimmed();
    const QString payloadId = payloadEventId.trimmed();
    if (!store || convo.isEmpty() || payloadId.isEmpty()) {
        co_return false;
    }
    try {
        const bool exists = co_await store->events().eventExistsForPayload(convo, payloadId);
        if (exists) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("mirror_payload_dedup_skip"),
                {{QStringLiteral("convo"), DiagLog::pfx(convo)}, {QStringLiteral("evt"), DiagLog::pfx(payloadId)}});
        }
        co_return exists;
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorRead(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<SelfMirrorReadCommand> read = parseSelfMirrorReadCommand(command.text);
    if (!read) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("read_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("convo"), DiagLog::pfx(read->convoId)},
            {QStringLiteral("up_to_ms"), static_cast<qlonglong>(read->readUpToMs)}});
    AppDb* store = _host.commandsStore();
    const QString ownDevice = _host.commandsOwnDeviceId().trimmed();
    if (!command.ownSender || !store || ownDevice.isEmpty()) {
        co_return;
    }
    const int64_t readAt = read->appliedAtMs < 1 ? _now() : read->appliedAtMs;
    int64_t marked = 0;
    try {
        marked = co_await store->events().markIncomingReadThrough(
            read->convoId, _host.commandsOwnDeviceIds(), readAt, ownDevice, read->readUpToMs);
    } catch (...) {
        co_return;
    }
    if (!self || marked <= 0) {
        co_return;
    }
    _host.commandsKickDisappearingSweep();
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("read_mirror_applied"),
        {{QStringLiteral("convo"), DiagLog::pfx(read->convoId)},
            {QStringLiteral("marked"), static_cast<qlonglong>(marked)},
            {QStringLiteral("up_to_ms"), static_cast<qlonglong>(read->readUpToMs)}});
    _changed(read->convoId);
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorReceipt(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<SelfMirrorReceiptCommand> receipt = parseSelfMirrorReceiptCommand(command.text);
    if (!receipt) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("receipt_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("sender_pid"), DiagLog::pfx(command.senderProfileId)},
            {QStringLiteral("status"), receipt->status}, {QStringLiteral("count"), receipt->refs.size()}});
    AppDb* store = _host.commandsStore();
    if (!command.ownSender || !store) {
        co_return;
    }
    const QString status = receipt->status.trimmed().toLower();
    int applied = 0;
    if (status == QLatin1String("delivered") || status == QLatin1String("read")) {
        for (const QString& ref : receipt->refs) {
            const QString id = ref.trimmed();
            if (id.isEmpty()) {
                continue;
            }
            try {
                co_await store->receipts().updateLocalStateByPayloadEventId(status, id);
                ++applied;
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
        }
    }
    if (applied > 0) {
        _changed(QString());
        _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("receipt_applied"),
            {{QStringLiteral("status"), status}, {QStringLiteral("applied"), applied}});
    }
    if (!command.senderDeviceId.trimmed().isEmpty()) {
        _host.commandsRememberOwnDevice(command.senderDeviceId.trimmed());
    }
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorMsg(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    ContentCryptoProvider* crypto = _host.commandsContentCrypto();
    AppDb* store = _host.commandsStore();
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("text_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("sender_pid"), DiagLog::pfx(command.senderProfileId)},
            {QStringLiteral("my_pid"), DiagLog::pfx(_host.commandsOwnProfileId())},
            {QStringLiteral("crypto_ready"), crypto != nullptr}});
    if (!command.ownSender || !crypto || !store) {
        co_return;
    }
    const std::optional<Json> object = parseSelfMirrorMessageCommand(command.text);
    if (!object) {
        co_return;
    }
    const QString convo = jsonText(*object, "convoId").trimmed();
    const QString msgEventId = jsonText(*object, "msgEventId").trimmed();
    if (convo.isEmpty() || msgEventId.isEmpty()) {
        co_return;
    }
    const Json* created = json::member(*object, "createdAtMs");
    const int64_t createdAt = created && created->is_number() ? json::truncatedInt(*created).value_or(_now()) : _now();
    if (_shouldDropConversationEventByClearCutoff(convo, createdAt)) {
        co_return;
    }
    const Json* expValue = json::member(*object, "exp");
    std::optional<int64_t> exp;
    if (expValue && expValue->is_number()) {
        const int64_t seconds = json::truncatedInt(*expValue).value_or(0);
        if (seconds >= 1 && seconds <= 31'536'000) {
            exp = seconds;
        }
    }
    QString device = command.senderDeviceId.trimmed();
    if (device.isEmpty()) {
        device = QStringLiteral("unknown");
    }
    auto msg = std::make_shared<MsgEventV1>();
    msg->eventId = msgEventId;
    msg->text = jsonText(*object, "text");
    msg->replyToEventId = nonEmptyText(jsonText(*object, "replyToPayloadEventId"));
    if (const Json* preview = json::member(*object, "linkPreview")) {
        try {
            msg->linkPreview = LinkPreviewV1::fromJson(*preview);
        } catch (...) {
        }
    }
    msg->exp = exp;
    const E2ePayloadV1 payload(device, createdAt, {msg});
    const QString sealed = QString::fromLatin1(b64Encode(crypto->encrypt(payload.encode())));
    const QString rowId = QStringLiteral("selfsync:") + msgEventId + u':' + device;

    const bool rowExists = (co_await store->events().eventGet(rowId)).has_value();
    if (!self) {
        co_return;
    }
    const bool applied = rowExists || co_await _selfMirrorPayloadAlreadyApplied(convo, msgEventId);
    if (!self) {
        co_return;
    }
    if (applied) {
        _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("text_dedup_skip"),
            {{QStringLiteral("evt"), DiagLog::pfx(msgEventId)}});
    } else {
        co_await store->conversations().convoEnsure1to1(convo);
        if (!self) {
            co_return;
        }
        EventInsert row;
        row.eventId = rowId;
        row.convoId = convo;
        row.type = QStringLiteral("msg");
        row.senderDeviceId = device;
        row.ciphertextB64 = sealed;
        row.createdAtMs = createdAt;
        row.localState = QStringLiteral("sent");
        row.payloadEventId = msgEventId;
        row.disappearSeconds = exp;
        if (exp) {
            row.expiresAtMs = createdAt + *exp * 1'000;
        }
        co_await store->events().insertEvent(row);
        if (!self) {
            co_return;
        }
        co_await store->conversations().convoTouch(convo, createdAt);
        if (!self) {
            co_return;
        }
        if (exp) {
            _host.commandsKickDisappearingSweep();
        }
        _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("text_applied"),
            {{QStringLiteral("convo"), DiagLog::pfx(convo)}, {QStringLiteral("evt"), DiagLog::pfx(msgEventId)},
                {QStringLiteral("sender_dev"), DiagLog::pfx(device)}});
    }
    _host.commandsRememberOwnDevice(device);
    _changed(convo);
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorReaction(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    if (!command.ownSender || !store) {
        co_return;
    }
    const std::optional<SelfMirrorReactionCommand> reaction = parseSelfMirrorReactionCommand(command.text);
    if (!reaction) {
        co_return;
    }
    const QString actor = reaction->actorProfileId.value_or(_host.commandsOwnProfileId()).trimmed();
    const QString convo = reaction->convoId.trimmed();
    const QString target = reaction->targetPayloadEventId.trimmed();
    if (!convo.isEmpty() && !target.isEmpty() && !reaction->emoji.isEmpty() && !actor.isEmpty()) {
        if (reaction->removed) {
            co_await store->events().messageReactionDelete(target, actor);
            if (!self) {
                co_return;
            }
            _changed(convo);
        } else {
            const bool changed = co_await store->events().messageReactionUpsert(
                target, convo, actor, reaction->emoji, reaction->actorName, reaction->actorAvatarPath);
            if (!self) {
                co_return;
            }
            if (changed) {
                _changed(convo);
            }
        }
    }
    if (!command.senderDeviceId.trimmed().isEmpty()) {
        _host.commandsRememberOwnDevice(command.senderDeviceId.trimmed());
    }
}

} // namespace quorvell
