// History paging: pages of stored events of one conversation (still
// encrypted), newest first, and the small lookups that open a chat at a
// message.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/clock.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int kOlderPageLimit = 100;

// A page of typed rows: the same fields, defaults and text as fromRow.
QList<ChatEvent> toEvents(const EventPage& page)
{
    QList<ChatEvent> out;
    out.reserve(page.size());
    for (qsizetype i = 0; i < page.size(); ++i) {
        const EventPage::Row row = page.at(i);
        ChatEvent& e = out.emplace_back();
        e.eventId = row.eventId();
        e.createdAtMs = row.createdAtMs();
        const QString type = row.type();
        e.type = type.isEmpty() ? QStringLiteral("msg") : type;
        e.ciphertextB64 = row.ciphertextB64();
        e.localCiphertextB64 = row.localCiphertextB64();
        e.senderDeviceId = row.senderDeviceId();
        const QString state = row.localState();
        e.localState = state.isEmpty() ? QStringLiteral("received") : state;
        e.payloadEventId = row.payloadEventId();
        e.scheduledAtMs = row.scheduledAtMs();
        e.disappearSeconds = row.disappearSeconds();
        e.expiresAtMs = row.expiresAtMs();
    }
    return out;
}

} // namespace

ChatEvent ChatEvent::fromRow(const DbRow& row, Fields fields)
{
    ChatEvent e;
    e.eventId = row.text(u"event_id");
    e.createdAtMs = row.integer(u"created_at_ms");
    const QString type = row.text(u"type");
    e.type = type.isEmpty() ? QStringLiteral("msg") : type;
    e.ciphertextB64 = row.text(u"ciphertext_b64");
    e.localCiphertextB64 = row.optText(u"local_ciphertext_b64");
    e.senderDeviceId = row.text(u"sender_device_id");
    const QString state = row.text(u"local_state");
    e.localState = state.isEmpty() ? QStringLiteral("received") : state;
    e.payloadEventId = row.optText(u"payload_event_id");
    if (fields == Fields::all) {
        e.scheduledAtMs = row.optInt(u"scheduled_at_ms");
    }
    if (fields != Fields::preview) {
        e.disappearSeconds = row.optInt(u"disappear_seconds");
        e.expiresAtMs = row.optInt(u"expires_at_ms");
    }
    return e;
}

QCoro::Task<QString> ConversationsService::_canonicalChatConvoIdForLoad(QString convoId)
{
    QPointer<ConversationsService> self(this);
    const QString id = convoId.trimmed();
    if (!_store() || id.isEmpty() || id.startsWith(QLatin1String("group:")) || isSavedMessagesConvo(id)) {
        co_return id;
    }
    if ((co_await _store()->conversations().convoGet(id)).has_value() || !self) {
        co_return id;
    }
    if (id.startsWith(QLatin1String("req:"))) {
        const QString target = id.mid(4).trimmed();
        if (!target.isEmpty() && (co_await _store()->conversations().convoGet(target)).has_value()) {
            co_return target;
        }
        co_return id;
    }
    if (id.startsWith(QLatin1String("dev:"))) {
        const std::optional<QString> profile = co_await _store()->contacts().deviceProfileCached(id.mid(4));
        if (profile && !profile->trimmed().isEmpty()) {
            co_return profile->trimmed();
        }
    }
    co_return id;
}

QCoro::Task<QList<ChatEvent>> ConversationsService::loadEvents(
    QString convoId, bool applyRetention, std::optional<int64_t> atOrBeforeMs, int limit)
{
    if (!_store()) {
        co_return QList<ChatEvent>{};
    }
    QPointer<ConversationsService> self(this);
    const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
    if (!self || !_store()) {
        co_return QList<ChatEvent>{};
    }
    // What the retention period removes is never shown.
    if (applyRetention) {
        co_await _applyAutoDeleteRetentionForConvo(storageId);
        if (!self || !_store()) {
            co_return QList<ChatEvent>{};
        }
    }
    std::optional<int64_t> before;
    if (atOrBeforeMs && *atOrBeforeMs + 1 > 0) {
        before = *atOrBeforeMs + 1;
    }
    const EventPage page = co_await _store()->events().listEventPage(storageId, limit, before);
    if (!self) {
        co_return QList<ChatEvent>{};
    }
    // An expired message is never shown, also while the sweep that deletes
    // it is held back.
    QList<ChatEvent> events = toEvents(page);
    const int64_t now = _ctx.clock().nowMs();
    events.removeIf([now](const ChatEvent& e) { return e.expiresAtMs && *e.expiresAtMs > 0 && *e.expiresAtMs <= now; });
    co_return events;
}

QCoro::Task<QList<ChatEvent>> ConversationsService::loadEventsAll(QString convoId)
{
    if (!_store()) {
        co_return QList<ChatEvent>{};
    }
    const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
    if (!_store()) {
        co_return QList<ChatEvent>{};
    }
    const EventPage window = co_await _store()->events().listNewestEventsChronological(storageId);
    co_return toEvents(window);
}

QCoro::Task<QList<ChatEvent>> ConversationsService::loadOlderEvents(
    QString convoId, int64_t cursorMs, QString cursorEventId)
{
    if (!_store() || cursorMs < 1) {
        co_return QList<ChatEvent>{};
    }
    const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
    if (!_store()) {
        co_return QList<ChatEvent>{};
    }
    const QString cursor = cursorEventId.trimmed();
    std::optional<QString> cursorArg;
    if (!cursor.isEmpty()) {
        cursorArg = cursor;
    }
    const EventPage page = co_await _store()->events().listEventPage(storageId, kOlderPageLimit, cursorMs, cursorArg);
    co_return toEvents(page);
}

QCoro::Task<int64_t> ConversationsService::chatEventsNewerCount(int64_t afterMs, QString convoId)
{
    try {
        if (!_store()) {
            co_return 0;
        }
        const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
        if (!_store()) {
            co_return 0;
        }
        co_return co_await _store()->events().countEventsAtOrAfter(storageId, afterMs + 1);
    } catch (...) {
    }
    co_return 0;
}

QCoro::Task<std::optional<int64_t>> ConversationsService::chatNewerBoundMs(int64_t afterMs, QString convoId, int64_t n)
{
    try {
        if (!_store() || n <= 0) {
            co_return std::nullopt;
        }
        const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
        if (!_store()) {
            co_return std::nullopt;
        }
        co_return co_await _store()->events().createdAtOfNthNewer(afterMs, storageId, n);
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<int64_t>> ConversationsService::chatEventCreatedAtMs(QString convoId, QString messageId)
{
    try {
        const QString id = messageId.trimmed();
        if (!_store() || id.isEmpty()) {
            co_return std::nullopt;
        }
        const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
        if (!_store()) {
            co_return std::nullopt;
        }
        const std::optional<int64_t> byPayload = co_await _store()->events().payloadEventCreatedAtMs(storageId, id);
        if (byPayload) {
            co_return byPayload;
        }
        if (!_store()) {
            co_return std::nullopt;
        }
        const std::optional<DbRow> row = co_await _store()->events().eventGet(id);
        if (row && row->text(u"convo_id") == storageId) {
            co_return row->optInt(u"created_at_ms");
        }
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<int64_t>> ConversationsService::chatEventWindowNeeded(QString convoId, QString messageId)
{
    try {
        const std::optional<int64_t> at = co_await chatEventCreatedAtMs(convoId, messageId);
        if (!at || !_store()) {
            co_return std::nullopt;
        }
        const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
        if (!_store()) {
            co_return std::nullopt;
        }
        co_return co_await _store()->events().countEventsAtOrAfter(storageId, *at);
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<bool> ConversationsService::chatEventExists(QString convoId, QString messageId)
{
    const QString id = messageId.trimmed();
    if (id.isEmpty()) {
        co_return false;
    }
    try {
        if (!_store()) {
            co_return false;
        }
        const QString convo = convoId.trimmed();
        if (co_await _store()->events().eventExistsForPayload(convo, id)) {
            co_return true;
        }
        if (!_store()) {
            co_return false;
        }
        const std::optional<DbRow> row = co_await _store()->events().eventGet(id);
        co_return row && row->text(u"convo_id") == convo;
    } catch (...) {
    }
    // Unknown: the caller goes on trying to show the message.
    co_return true;
}

QCoro::Task<std::optional<ChatEvent>> ConversationsService::chatEventForPayloadId(
    QString convoId, QString payloadEventId)
{
    if (!_store() || payloadEventId.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    const QString storageId = co_await _canonicalChatConvoIdForLoad(convoId);
    if (!_store()) {
        co_return std::nullopt;
    }
    const DbRows rows = co_await _store()->events().eventsByPayloadEventId(storageId, payloadEventId);
    if (rows.empty()) {
        co_return std::nullopt;
    }
    co_return ChatEvent::fromRow(rows.front(), ChatEvent::Fields::preview);
}

} // namespace quorvell
