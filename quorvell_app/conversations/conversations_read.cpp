// Read marking: the unread incoming messages of a conversation get a read
// time, their senders get "read" receipts, and the user's other devices
// learn up to when the conversation was read.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "messaging/self_mirror_commands.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_receipts.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int kMarkReadBatch = 500;
constexpr int kUnreadRefLimit = 1000;
constexpr int64_t kNoBound = -1;
const QString kParkedReadPrefix = QStringLiteral("parked_read_mirror_v1:");

int64_t mergeBounds(int64_t a, int64_t b)
{
    if (a == kNoBound || b == kNoBound) {
        return kNoBound;
    }
    return std::max(a, b);
}

bool isDemoConvo(const QString& id)
{
    return id == QLatin1String("demo:chat") || id.startsWith(QLatin1String("demo:"))
        || id.startsWith(QLatin1String("group:demo:"));
}

} // namespace

QCoro::Task<void> ConversationsService::markChatRead(QString convoId, std::optional<int64_t> upToCreatedAtMs)
{
    const int64_t bound = upToCreatedAtMs.value_or(kNoBound);
    auto running = _readMarks.inFlight.find(convoId);
    if (running != _readMarks.inFlight.end() && !running->second.isDone()) {
        const auto pending = _readMarks.pending.constFind(convoId);
        _readMarks.pending[convoId] = pending == _readMarks.pending.constEnd() ? bound : mergeBounds(*pending, bound);
        SharedTask<void> task = running->second;
        co_await task;
        co_return;
    }
    SharedTask<void> task(_markChatReadLoop(convoId, bound));
    _readMarks.inFlight[convoId] = task;
    QPointer<ConversationsService> self(this);
    task.onDone([self, convoId, task] {
        if (!self) {
            return;
        }
        auto it = self->_readMarks.inFlight.find(convoId);
        if (it != self->_readMarks.inFlight.end() && it->second.state() == task.state()) {
            self->_readMarks.inFlight.erase(it);
        }
    });
    co_await task;
}

QCoro::Task<void> ConversationsService::_markChatReadLoop(QString convoId, int64_t bound)
{
    QPointer<ConversationsService> self(this);
    int64_t next = bound;
    for (;;) {
        co_await _markChatReadOnce(convoId, next);
        if (!self) {
            co_return;
        }
        const auto pending = _readMarks.pending.constFind(convoId);
        if (pending == _readMarks.pending.constEnd()) {
            co_return;
        }
        next = *pending;
        _readMarks.pending.remove(convoId);
    }
}

QCoro::Task<void> ConversationsService::_markChatReadOnce(QString convoId, int64_t bound)
{
    QPointer<ConversationsService> self(this);
    AppDb* store = _store();
    const QString thisDevice = _host.conversationsDeviceId().value_or(QString()).trimmed();
    if (!store || thisDevice.isEmpty()) {
        co_return;
    }
    QString c = convoId.trimmed();
    const QStringList ownDevices = _ownDeviceIdsForUnreadQueries();

    // 1. A device's provisional conversation.
    if (c.startsWith(QLatin1String("dev:"))) {
        const std::optional<QString> profile = co_await store->contacts().deviceProfileCached(c.mid(4));
        if (!self) {
            co_return;
        }
        if (!profile || profile->trimmed().isEmpty() || profile->startsWith(QLatin1String("dev:"))) {
            const DbRows rows
                = co_await store->events().listUnreadIncomingForConvo(c, ownDevices, kMarkReadBatch, thisDevice);
            if (!self) {
                co_return;
            }
            QStringList ids;
            for (const DbRow& row : rows) {
                if (bound == kNoBound || row.integer(u"created_at_ms") <= bound) {
                    ids << row.text(u"event_id");
                }
            }
            if (!ids.isEmpty()) {
                co_await store->events().markEventsReadByIds(ids, _ctx.clock().nowMs());
                if (self) {
                    _raiseChange(kConversationChange, convoId);
                }
            }
            co_return;
        }
        c = profile->trimmed();
    }

    // 2. Rooms, demos, requests and the chat with oneself.
    const bool room = c.startsWith(QLatin1String("group:"));
    const bool demo = isDemoConvo(c);
    if (!room && (demo || c.startsWith(QLatin1String("req:")))) {
        co_return;
    }
    const bool suppressReceipts = (room && demo) || (!room && isSavedMessagesConvo(c));

    // 3.-5. The unread messages within the bound.
    const DbRows rows = co_await store->events().listUnreadIncomingForConvo(c, ownDevices, kMarkReadBatch, thisDevice);
    if (!self) {
        co_return;
    }
    std::vector<const DbRow*> kept;
    for (const DbRow& row : rows) {
        if (bound == kNoBound || row.integer(u"created_at_ms") <= bound) {
            kept.push_back(&row);
        }
    }
    if (kept.empty()) {
        co_return;
    }
    const bool partial = kept.size() < rows.size();
    QStringList ids;
    int64_t watermark = 0;
    for (const DbRow* row : kept) {
        const QString id = row->text(u"event_id").trimmed();
        if (!id.isEmpty()) {
            ids << id;
        }
        watermark = std::max(watermark, row->integer(u"created_at_ms"));
    }
    if (ids.isEmpty()) {
        co_return;
    }

    // 6. Receipt intents.
    std::vector<ReceiptIntent> intents;
    if (!suppressReceipts) {
        QHash<QString, std::optional<QString>> roomProfiles;
        for (const DbRow* row : kept) {
            const QString dev = row->text(u"sender_device_id").trimmed();
            const QString payloadId = row->text(u"payload_event_id").trimmed();
            if (dev.isEmpty() || _host.conversationsIsOwnDevice(dev) || payloadId.isEmpty()) {
                continue;
            }
            std::optional<QString> peer;
            if (room) {
                if (!roomProfiles.contains(dev)) {
                    const std::optional<QString> owner = co_await store->contacts().deviceProfileCached(dev);
                    roomProfiles.insert(dev, owner);
                    if (!self) {
                        co_return;
                    }
                }
                peer = roomProfiles.value(dev);
            } else {
                peer = c;
            }
            intents.push_back(ReceiptIntent{c, payloadId, dev, peer, QStringLiteral("read")});
        }
    }

    // 7. Receipts queued (one write for all of them), read times set (which
    // arms disappearing timers).
    const int64_t now = _ctx.clock().nowMs();
    const bool receiptsQueued = !intents.empty();
    const qlonglong intentCount = static_cast<qlonglong>(intents.size());
    if (receiptsQueued) {
        co_await _host.conversationsQueueReceipts(std::move(intents), now);
        if (!self) {
            co_return;
        }
    }
    co_await store->events().markEventsReadByIds(ids, now);
    if (!self) {
        co_return;
    }
    _raiseChange(kConversationChange, convoId);

    // 8. The receipts go out now (best effort: a failure leaves them queued
    // for the next trigger), then the sweep and the relay.
    if (receiptsQueued) {
        QCoro::Task<void> flush = _host.conversationsFlushReceipts();
        co_await std::move(flush);
        if (!self) {
            co_return;
        }
    }
    _host.conversationsKickDisappearingSweep();
    _host.conversationsKickOutbox();

    // 9. Notification withdrawal goes through the platform's channel, which
    // has no handler on the desktop: nothing to withdraw here.

    // 10.-11.
    _ctx.diag().event(QStringLiteral("read"), QStringLiteral("mark_chat_read"),
        {{QStringLiteral("partial"), partial}, {QStringLiteral("convo"), DiagLog::pfx(c)},
            {QStringLiteral("group"), room}, {QStringLiteral("unread_count"), static_cast<qlonglong>(ids.size())},
            {QStringLiteral("receipts_queued"), intentCount}});
    detach(_mirrorReadWatermarkToOwnDevices(c, watermark), &_ctx.diag(), "read_watermark_mirror");
    _raiseChange(kConversationChange, c);
}

QCoro::Task<void> ConversationsService::_mirrorReadWatermarkToOwnDevices(QString convoId, int64_t upToMs)
{
    if (upToMs <= 0) {
        co_return;
    }
    if (_host.conversationsInBackground()) {
        co_await _parkReadWatermarkForOwnDevices(convoId, upToMs);
        co_return;
    }
    QPointer<ConversationsService> self(this);
    try {
        const QString command = buildSelfMirrorReadCommand(_ctx.clock().nowMs(), convoId, upToMs);
        const int targets = co_await _host.conversationsSendToOwnDevices(command);
        if (self && targets > 0) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("read_mirror_sent"),
                {{QStringLiteral("convo"), DiagLog::pfx(convoId)},
                    {QStringLiteral("up_to_ms"), static_cast<qlonglong>(upToMs)},
                    {QStringLiteral("targets"), targets}});
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("read_mirror_failed"),
                {{QStringLiteral("convo"), DiagLog::pfx(convoId)},
                    {QStringLiteral("err"), QString::fromUtf8(e.what()).section(QLatin1Char(':'), 0, 0)}});
        }
    }
}

QCoro::Task<void> ConversationsService::_parkReadWatermarkForOwnDevices(QString convoId, int64_t upToMs)
{
    try {
        const QString c = convoId.trimmed();
        if (!_store() || c.isEmpty() || upToMs <= 0) {
            co_return;
        }
        const QString key = kParkedReadPrefix + c;
        const std::optional<QString> stored = co_await _store()->kv().localKvGet(key);
        bool ok = false;
        const int64_t current = stored ? stored->toLongLong(&ok) : 0;
        if (!ok || upToMs > current) {
            if (_store()) {
                co_await _store()->kv().localKvSet(key, QString::number(upToMs));
            }
        }
    } catch (...) {
    }
}

QCoro::Task<void> ConversationsService::_flushParkedReadWatermarks()
{
    if (_host.conversationsInBackground() || !_store()) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    QStringList keys;
    try {
        keys = co_await _store()->kv().localKvKeysWithPrefix(kParkedReadPrefix);
    } catch (...) {
        co_return;
    }
    for (const QString& key : keys) {
        if (!self || !_store()) {
            co_return;
        }
        int64_t value = 0;
        const QString convo = key.mid(kParkedReadPrefix.size());
        try {
            const std::optional<QString> stored = co_await _store()->kv().localKvGet(key);
            value = stored ? stored->toLongLong() : 0;
            if (_store()) {
                co_await _store()->kv().localKvDelete(key);
            }
        } catch (...) {
            continue;
        }
        if (convo.isEmpty() || value <= 0 || !self) {
            continue;
        }
        co_await _mirrorReadWatermarkToOwnDevices(convo, value);
    }
}

QCoro::Task<int64_t> ConversationsService::unreadCountForConvo(QString convoId)
{
    const QString id = convoId.trimmed();
    if (!_store() || id.isEmpty()) {
        co_return 0;
    }
    co_return co_await _store()->conversations().countUnreadForConvo(
        id, _ownDeviceIdsForUnreadQueries(), _host.conversationsDeviceId().value_or(QStringLiteral("unknown")));
}

QCoro::Task<QList<UnreadRowRef>> ConversationsService::unreadIncomingForConvo(QString convoId)
{
    const QString id = convoId.trimmed();
    const QString thisDevice = _host.conversationsDeviceId().value_or(QString()).trimmed();
    if (!_store() || id.isEmpty() || thisDevice.isEmpty()) {
        co_return QList<UnreadRowRef>{};
    }
    const DbRows rows = co_await _store()->events().listUnreadIncomingForConvo(
        id, _ownDeviceIdsForUnreadQueries(), kUnreadRefLimit, thisDevice);
    QList<UnreadRowRef> out;
    for (const DbRow& row : rows) {
        out << UnreadRowRef{
            row.integer(u"created_at_ms"), row.text(u"event_id").trimmed(), row.text(u"payload_event_id").trimmed()};
    }
    co_return out;
}

} // namespace quorvell
