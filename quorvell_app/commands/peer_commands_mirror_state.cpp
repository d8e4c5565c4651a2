// The own devices' attachment, sticker, conversation-state and folder
// mirrors, and the conversation timer a peer or an own device sets.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service_p.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/self_mirror_commands.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_stickers.h"

#include <QPointer>

namespace quorvell {

using namespace peer_commands_p;

namespace {

constexpr int64_t kMirroredAttachmentLifeMs = 604'800'000;

std::optional<int64_t> mirroredExp(std::optional<int64_t> exp)
{
    return exp && *exp >= 1 && *exp <= 31'536'000 ? exp : std::nullopt;
}

QString mirrorDevice(const QString& senderDeviceId)
{
    const QString device = senderDeviceId.trimmed();
    return device.isEmpty() ? QStringLiteral("unknown") : device;
}

} // namespace

QCoro::Task<bool> PeerCommandsService::_insertMirroredRow(QString convoId, QString rowId, QString type, QString device,
    E2eEventPtr event, QString payloadEventId, int64_t createdAtMs, std::optional<int64_t> exp)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    ContentCryptoProvider* crypto = _host.commandsContentCrypto();
    if (!store || !crypto) {
        co_return false;
    }
    const bool rowExists = (co_await store->events().eventGet(rowId)).has_value();
    if (!self) {
        co_return false;
    }
    if (rowExists) {
        co_return false;
    }
    const bool applied = co_await _selfMirrorPayloadAlreadyApplied(convoId, payloadEventId);
    if (!self || applied) {
        co_return false;
    }
    const E2ePayloadV1 payload(device, createdAtMs, {std::move(event)});
    co_await store->conversations().convoEnsure1to1(convoId);
    if (!self) {
        co_return false;
    }
    EventInsert row;
    row.eventId = rowId;
    row.convoId = convoId;
    row.type = type;
    row.senderDeviceId = device;
    row.ciphertextB64 = QString::fromLatin1(b64Encode(crypto->encrypt(payload.encode())));
    row.createdAtMs = createdAtMs;
    row.localState = QStringLiteral("sent");
    row.payloadEventId = payloadEventId;
    row.disappearSeconds = exp;
    if (exp) {
        row.expiresAtMs = createdAtMs + *exp * 1'000;
    }
    co_await store->events().insertEvent(row);
    if (!self) {
        co_return false;
    }
    if (exp) {
        _host.commandsKickDisappearingSweep();
    }
    co_await store->conversations().convoTouch(convoId, createdAtMs);
    co_return true;
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorAtt(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<SelfMirrorAttachmentCommand> att = parseSelfMirrorAttachmentCommand(command.text);
    if (!att) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("att_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("mime"), att->mime.value_or(QString())},
            {QStringLiteral("size"), static_cast<qlonglong>(att->sizeBytes)}});
    AppDb* store = _host.commandsStore();
    const QString convo = att->convoId.trimmed();
    const QString msgEventId = att->msgEventId.trimmed();
    if (!command.ownSender || !store || !_host.commandsContentCrypto() || convo.isEmpty() || msgEventId.isEmpty()
        || _shouldDropConversationEventByClearCutoff(convo, att->createdAtMs)) {
        co_return;
    }
    const QString mime = att->mime.value_or(QString()).trimmed();
    // Plain locals: GCC 12 miscompiles a conditional inside a co_await
    // argument list.
    QString storedMime = mime;
    if (storedMime.isEmpty()) {
        storedMime = QStringLiteral("application/octet-stream");
    }
    const QString token = att->blobAccessTokenB64.value_or(QString());
    try {
        co_await store->stickers().attachmentUpsert(token, att->blobId, att->sizeBytes, att->createdAtMs,
            att->createdAtMs + kMirroredAttachmentLifeMs, att->fileKeyB64, storedMime, att->sizeBytes);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    auto event = std::make_shared<AttachmentEventV1>();
    event->eventId = msgEventId;
    event->blobId = att->blobId;
    event->fileKeyB64 = att->fileKeyB64;
    event->filename = att->filename;
    event->mime = mime.isEmpty() ? std::nullopt : std::optional<QString>(mime);
    event->sizeBytes = att->sizeBytes;
    event->blobAccessTokenB64 = att->blobAccessTokenB64;
    event->replyToEventId = att->replyToPayloadEventId;
    event->mediaGroupId = att->mediaGroupId;
    event->caption = att->caption;
    event->videoNote = att->videoNote;
    event->durationMs = att->durationMs;
    event->waveform = att->waveform;
    event->musicTitle = att->musicTitle;
    event->musicArtist = att->musicArtist;
    const QString device = mirrorDevice(command.senderDeviceId);
    co_await _insertMirroredRow(convo, QStringLiteral("selfsync:att:") + msgEventId + u':' + device,
        QStringLiteral("att"), device, event, msgEventId, att->createdAtMs, mirroredExp(att->exp));
    if (!self) {
        co_return;
    }
    _host.commandsRememberOwnDevice(device);
    _changed(convo);
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorSticker(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<SelfMirrorStickerCommand> sticker = parseSelfMirrorStickerCommand(command.text);
    if (!sticker || !command.ownSender || !_host.commandsContentCrypto()) {
        co_return;
    }
    const QString convo = sticker->convoId.trimmed();
    const QString msgEventId = sticker->msgEventId.trimmed();
    if (convo.isEmpty() || msgEventId.isEmpty()
        || _shouldDropConversationEventByClearCutoff(convo, sticker->createdAtMs)) {
        co_return;
    }
    auto event = std::make_shared<StickerEventV1>();
    event->eventId = msgEventId;
    event->packId = sticker->packId;
    event->packVersion = sticker->packVersion;
    event->stickerId = sticker->stickerId;
    event->emojiHint = sticker->emojiHint;
    event->label = sticker->label;
    event->animated = sticker->animated;
    event->format = sticker->format;
    event->replyToEventId = sticker->replyToPayloadEventId;
    const QString device = mirrorDevice(command.senderDeviceId);
    co_await _insertMirroredRow(convo, QStringLiteral("selfsync:sticker:") + msgEventId + u':' + device,
        QStringLiteral("sticker"), device, event, msgEventId, sticker->createdAtMs, mirroredExp(sticker->exp));
    if (!self) {
        co_return;
    }
    _host.commandsRememberOwnDevice(device);
    _changed(convo);
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorConvo(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<SelfMirrorConvoStateCommand> state = parseSelfMirrorConvoStateCommand(command.text);
    if (!state) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("convo_state_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("convo"), DiagLog::pfx(state->convoId)}});
    AppDb* store = _host.commandsStore();
    const QString convo = state->convoId.trimmed();
    if (!command.ownSender || !store || convo.isEmpty()) {
        co_return;
    }
    AppDbConversations& conversations = store->conversations();
    if (state->muted) {
        co_await conversations.convoSetMuted(convo, *state->muted);
    }
    if (self && state->pinned) {
        co_await conversations.convoSetPinned(convo, *state->pinned);
    }
    if (self && state->archived) {
        co_await conversations.convoSetArchived(*state->archived, convo);
    }
    if (self && state->personal) {
        co_await _host.commandsSetConvoPersonal(convo, *state->personal);
    }
    if (self && state->autoDeleteSet) {
        co_await conversations.convoSetAutoDeleteSeconds(convo, state->autoDeleteSeconds);
        if (self) {
            co_await _host.commandsApplyAutoDeleteRetention(convo);
        }
    }
    if (self && state->disappearSet) {
        co_await conversations.convoSetDisappearSeconds(convo, state->disappearSeconds);
        if (self) {
            _host.commandsKickDisappearingSweep();
        }
    }
    if (!self) {
        co_return;
    }
    if (state->muted) {
        _host.commandsRefreshPushPolicy();
    }
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("convo_state_applied"),
        {{QStringLiteral("convo"), DiagLog::pfx(convo)}, {QStringLiteral("muted"), state->muted.has_value()},
            {QStringLiteral("pinned"), state->pinned.has_value()},
            {QStringLiteral("archived"), state->archived.has_value()},
            {QStringLiteral("personal"), state->personal.has_value()},
            {QStringLiteral("auto_delete_set"), state->autoDeleteSet},
            {QStringLiteral("disappear_set"), state->disappearSet}});
    _changed(convo);
}

QCoro::Task<void> PeerCommandsService::_handleSelfMirrorFolder(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<SelfMirrorFolderCommand> folder = parseSelfMirrorFolderCommand(command.text);
    if (!folder) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("folder_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("folder"), DiagLog::pfx(folder->folderId)}});
    AppDb* store = _host.commandsStore();
    if (!command.ownSender || !store) {
        co_return;
    }
    if (folder->deleted) {
        co_await store->conversations().folderDelete(folder->folderId);
    } else {
        co_await store->conversations().folderUpsert(folder->folderId, folder->name, folder->emoji, folder->position);
        if (self) {
            co_await store->conversations().folderSetMembers(folder->folderId, folder->convoIds);
        }
    }
    if (!self) {
        co_return;
    }
    _host.commandsRefreshChatFolders();
    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("folder_applied"),
        {{QStringLiteral("folder"), DiagLog::pfx(folder->folderId)}, {QStringLiteral("deleted"), folder->deleted},
            {QStringLiteral("members"), folder->convoIds.size()}});
    _changed(QString());
}

// ---- Conversation timer ----

QCoro::Task<int64_t> PeerCommandsService::_disappearSetAtMs(QString convoId)
{
    AppDb* store = _host.commandsStore();
    if (!store) {
        co_return 0;
    }
    try {
        const std::optional<QString> stored
            = co_await store->kv().localKvGet(QStringLiteral("disappear_at_v1:") + convoId.trimmed());
        bool ok = false;
        const qlonglong value = stored.value_or(QString()).trimmed().toLongLong(&ok);
        if (!ok || value <= 0) {
            co_return 0;
        }
        co_return std::min<int64_t>(value, _now() + 300'000);
    } catch (...) {
    }
    co_return 0;
}

QCoro::Task<void> PeerCommandsService::_handleConvoTimer(InboundCommand command)
{
    const std::optional<ConvoTimerCommand> timer = parseConvoTimerCommand(command.text);
    if (!timer) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("disappearing"), QStringLiteral("timer_cmd_received"),
        {{QStringLiteral("sender_own"), command.ownSender},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("convo"), DiagLog::pfx(timer->convoId)},
            {QStringLiteral("seconds"), static_cast<qlonglong>(timer->seconds.value_or(0))}});
    co_await _applyConvoTimerCommand(*timer, _now(), command.ownSender, command.senderProfileId.trimmed());
}

QCoro::Task<void> PeerCommandsService::_applyConvoTimerCommand(
    ConvoTimerCommand command, int64_t nowMs, bool own, QString senderProfileId)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    if (!store) {
        co_return;
    }
    auto ignored = [this](const char* reason) {
        _ctx.diag().event(QStringLiteral("disappearing"), QStringLiteral("timer_cmd_ignored"),
            {{QStringLiteral("reason"), QString::fromLatin1(reason)}});
    };
    QString target;
    const QString commandConvo = command.convoId.trimmed();
    if (own) {
        target = commandConvo;
    } else {
        if (senderProfileId.isEmpty() || isRoomConvoId(commandConvo)) {
            ignored(isRoomConvoId(commandConvo) ? "group" : "no_sender");
            co_return;
        }
        const QString ownProfile = _host.commandsOwnProfileId().trimmed();
        if (!ownProfile.isEmpty() && commandConvo != ownProfile) {
            ignored("not_addressed_to_me");
            co_return;
        }
        target = senderProfileId;
        co_await store->conversations().convoEnsure1to1(target);
        if (!self) {
            co_return;
        }
    }
    if (target.isEmpty() || isRoomConvoId(target)) {
        ignored(target.isEmpty() ? "no_sender" : "group");
        co_return;
    }
    const std::optional<DbRow> convo = co_await store->conversations().convoGet(target);
    if (!self) {
        co_return;
    }
    const std::optional<int64_t> current = convo ? convo->optInt(u"disappear_seconds") : std::nullopt;
    const std::optional<int64_t> next
        = command.seconds && *command.seconds >= 1 ? command.seconds : std::optional<int64_t>();
    const int64_t setAt = command.setAtMs <= 0 ? command.setAtMs : std::min(command.setAtMs, nowMs + 300'000);
    const int64_t lastSetAt = co_await _disappearSetAtMs(target);
    if (!self) {
        co_return;
    }
    if (setAt > 0 && setAt < lastSetAt) {
        ignored("stale");
        co_return;
    }
    co_await store->conversations().convoSetDisappearSeconds(target, next);
    if (!self) {
        co_return;
    }
    if (setAt > 0) {
        try {
            co_await store->kv().localKvSet(QStringLiteral("disappear_at_v1:") + target, QString::number(setAt));
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    const bool changed = current.value_or(0) >= 1 ? current != next : next.has_value();
    if (changed) {
        const int64_t noticeAt = command.setAtMs > 0 && command.setAtMs <= nowMs ? command.setAtMs : nowMs;
        const QString key = QString::number(command.setAtMs) + u':' + QString::number(next.value_or(0));
        co_await _host.commandsInsertConvoTimerNotice(noticeAt, own, target, key, next);
        if (!self) {
            co_return;
        }
    }
    _ctx.diag().event(QStringLiteral("disappearing"), QStringLiteral("timer_cmd_applied"),
        {{QStringLiteral("convo"), DiagLog::pfx(target)}, {QStringLiteral("own"), own},
            {QStringLiteral("seconds"), static_cast<qlonglong>(next.value_or(0))}});
    _changed(target);
}

} // namespace quorvell
