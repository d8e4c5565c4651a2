// Per-conversation flags of the chat list: archive, list pin and mute. The
// row is written, the change goes to the own other devices best effort, and
// the conversation's change is raised.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/runtime_context.h"
#include "messaging/self_mirror_commands.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"

#include <QPointer>

namespace quorvell {

namespace {

bool isOfficialConvo(const QString& convoId)
{
    return convoId == QLatin1String(ConversationsService::kOfficialConvoId);
}

} // namespace

void ConversationsService::_mirrorConvoState(
    const QString& convoId, std::optional<bool> archived, std::optional<bool> muted, std::optional<bool> pinned)
{
    const QString command = buildSelfMirrorConvoStateCommand(
        _ctx.clock().nowMs(), archived, std::nullopt, convoId, muted, std::nullopt, pinned);
    auto send = [](ConversationsHost& host, QString text) -> QCoro::Task<void> {
        co_await host.conversationsSendToOwnDevices(std::move(text));
    };
    detach(send(_host, command), &_ctx.diag(), "convo_state_mirror");
}

QCoro::Task<void> ConversationsService::setChatArchived(QString convoId, bool archived)
{
    const QString id = convoId.trimmed();
    AppDb* store = _store();
    if (id.isEmpty() || isOfficialConvo(id) || !store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    co_await store->conversations().convoSetArchived(archived, id);
    if (!self) {
        co_return;
    }
    _mirrorConvoState(id, archived, std::nullopt, std::nullopt);
    _raiseChange(kConversationChange, id);
    _raiseChange(kConversationsChange);
}

QCoro::Task<void> ConversationsService::setChatPinned(QString convoId, bool pinned)
{
    const QString id = convoId.trimmed();
    AppDb* store = _store();
    if (id.isEmpty() || isOfficialConvo(id) || !store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    co_await store->conversations().convoSetPinned(id, pinned);
    if (!self) {
        co_return;
    }
    _mirrorConvoState(id, std::nullopt, std::nullopt, pinned);
    _raiseChange(kConversationChange, id);
    _raiseChange(kConversationsChange);
}

QCoro::Task<void> ConversationsService::setChatMuted(QString convoId, bool muted)
{
    const QString id = convoId.trimmed();
    AppDb* store = _store();
    if (id.isEmpty() || isOfficialConvo(id) || !store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    co_await store->conversations().convoSetMuted(id, muted);
    if (!self) {
        co_return;
    }
    _mirrorConvoState(id, std::nullopt, muted, std::nullopt);
    _raiseChange(kConversationChange, id);
    _raiseChange(kConversationsChange);
    _host.conversationsRefreshPushPolicy();
}

QCoro::Task<void> ConversationsService::setChatMute(QString convoId, bool mentionsOnly, int64_t untilMs)
{
    const QString id = convoId.trimmed();
    AppDb* store = _store();
    if (id.isEmpty() || !store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    co_await store->conversations().convoSetMute(id, mentionsOnly, untilMs);
    if (!self) {
        co_return;
    }
    _raiseChange(kConversationChange, id);
    _raiseChange(kConversationsChange);
    _host.conversationsRefreshPushPolicy();
}

QCoro::Task<bool> ConversationsService::isChatMuted(QString convoId)
{
    AppDb* store = _store();
    if (!store) {
        co_return false;
    }
    const std::optional<DbRow> row = co_await store->conversations().convoGet(convoId.trimmed());
    co_return row && row->integer(u"muted") != 0;
}

QCoro::Task<ConversationsService::ChatMute> ConversationsService::getChatMute(QString convoId)
{
    AppDb* store = _store();
    if (!store) {
        co_return ChatMute{};
    }
    const std::optional<DbRow> row = co_await store->conversations().convoGet(convoId.trimmed());
    if (!row) {
        co_return ChatMute{};
    }
    co_return ChatMute{row->integer(u"muted_mentions_only") != 0, row->integer(u"muted_until_ms")};
}

} // namespace quorvell
