// Auto-delete: events older than a conversation's retention period leave
// this device, on every load of the conversation and in conversation
// maintenance's pass over the list.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/clock.h"
#include "core/runtime_context.h"
#include "messaging/self_mirror_commands.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"

#include <QPointer>
#include <QSet>

namespace quorvell {

QCoro::Task<std::optional<int64_t>> ConversationsService::getChatAutoDeleteSeconds(QString convoId)
{
    AppDb* store = _store();
    if (!store) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> row = co_await store->conversations().convoGet(convoId.trimmed());
    if (!row) {
        co_return std::nullopt;
    }
    co_return row->optInt(u"auto_delete_seconds");
}

QCoro::Task<void> ConversationsService::setChatAutoDeleteSeconds(std::optional<int64_t> seconds, QString convoId)
{
    AppDb* store = _store();
    const QString id = convoId.trimmed();
    if (!store || id.isEmpty()) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    co_await store->conversations().convoSetAutoDeleteSeconds(id, seconds);
    if (!self) {
        co_return;
    }
    co_await _applyAutoDeleteRetentionForConvo(id);
    if (!self) {
        co_return;
    }
    const QString command = buildSelfMirrorConvoStateCommand(
        _ctx.clock().nowMs(), std::nullopt, AutoDeleteChange{seconds}, id, std::nullopt, std::nullopt, std::nullopt);
    try {
        co_await _host.conversationsSendToOwnDevices(command);
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("convo_state_mirror_failed"),
                {{QStringLiteral("convo"), DiagLog::pfx(id)}, {QStringLiteral("err"), QString::fromUtf8(e.what())}});
        }
    }
    if (!self) {
        co_return;
    }
    _raiseChange(kConversationChange, id);
    _raiseChange(kConversationsChange);
}

QCoro::Task<void> ConversationsService::applyConversationRetention(QString convoId)
{
    QPointer<ConversationsService> self(this);
    try {
        if (!_store()) {
            co_return;
        }
        const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
        if (!self) {
            co_return;
        }
        co_await _applyAutoDeleteRetentionForConvo(storageId);
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("retention"), QStringLiteral("apply_failed"),
                {{QStringLiteral("convo"), DiagLog::pfx(convoId)},
                    {QStringLiteral("err"), QString::fromUtf8(e.what())}});
        }
    }
}

QCoro::Task<void> ConversationsService::_applyAutoDeleteRetentionForConvo(QString convoId)
{
    AppDb* store = _store();
    if (!store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    const std::optional<DbRow> row = co_await store->conversations().convoGet(convoId);
    if (!self || !row || _store() != store) {
        co_return;
    }
    const int64_t seconds = row->integer(u"auto_delete_seconds");
    if (seconds > 0) {
        const int64_t cutoff = _ctx.clock().nowMs() - seconds * 1000;
        co_await store->events().pruneConversationEventsOlderThan(convoId, cutoff);
    }
    // Chat pins of pruned messages and the room history-visibility cutoff
    // come with the pins and rooms services.
}

QCoro::Task<void> ConversationsService::_applyRetentionForConvoRows(DbRows rows)
{
    AppDb* store = _store();
    if (!store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    const int64_t now = _ctx.clock().nowMs();
    QSet<QString> handled;
    for (const DbRow& row : rows) {
        const QString id = row.text(u"convo_id").trimmed();
        if (id.isEmpty() || handled.contains(id)) {
            continue;
        }
        handled.insert(id);
        const int64_t seconds = row.integer(u"auto_delete_seconds");
        if (seconds <= 0) {
            continue;
        }
        co_await store->events().pruneConversationEventsOlderThan(id, now - seconds * 1000);
        if (!self || _store() != store) {
            co_return;
        }
    }
    _host.conversationsKickDisappearingSweep();
}

} // namespace quorvell
