// Chat pins: the stored list and revision (in the encrypted store: a pin's
// preview is message text), the local change with its send, inbound
// adoption and the drops that follow removed history.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service_p.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "delivery/delivery_service.h"
#include "diagnostics/short_reason.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_events.h"
#include "storage/app_db_kv.h"

#include <QPointer>

namespace quorvell {

using namespace peer_commands_p;

namespace {

QString pinsKey(const QString& convoId)
{
    return QLatin1String(kPinsKeyPrefix) + convoId;
}

QString pinsRevKey(const QString& convoId)
{
    return QLatin1String(kPinsRevKeyPrefix) + convoId;
}

// The direct chat's storage key is the peer's profile id.
QString pinsStorageKey(const QString& convoId)
{
    QString id = convoId.trimmed();
    while (id.startsWith(QLatin1String("req:"))) {
        id = id.mid(4).trimmed();
    }
    return id;
}

} // namespace

QCoro::Task<std::vector<PinnedRef>> PeerCommandsService::loadChatPins(QString convoId)
{
    const QString id = convoId.trimmed();
    AppDb* store = _host.commandsStore();
    if (id.isEmpty() || !store) {
        co_return std::vector<PinnedRef>{};
    }
    try {
        const std::optional<QString> stored = co_await store->kv().localKvGet(pinsKey(id));
        co_return decodeStoredChatPins(stored);
    } catch (...) {
    }
    co_return std::vector<PinnedRef>{};
}

QCoro::Task<int64_t> PeerCommandsService::chatPinsRevision(QString convoId)
{
    const QString id = convoId.trimmed();
    AppDb* store = _host.commandsStore();
    if (id.isEmpty() || !store) {
        co_return 0;
    }
    try {
        const std::optional<QString> stored = co_await store->kv().localKvGet(pinsRevKey(id));
        bool ok = false;
        const qlonglong rev = stored.value_or(QString()).toLongLong(&ok);
        co_return ok ? rev : 0;
    } catch (...) {
    }
    co_return 0;
}

QCoro::Task<void> PeerCommandsService::rememberChatPins(QString convoId, std::vector<PinnedRef> pins, int64_t revision)
{
    QPointer<PeerCommandsService> self(this);
    const QString id = convoId.trimmed();
    AppDb* store = _host.commandsStore();
    if (id.isEmpty() || !store) {
        co_return;
    }
    if (pins.empty()) {
        co_await store->kv().localKvDelete(pinsKey(id));
    } else {
        co_await store->kv().localKvSet(pinsKey(id), encodeStoredChatPins(pins));
    }
    if (!self) {
        co_return;
    }
    co_await store->kv().localKvSet(pinsRevKey(id), QString::number(revision));
}

QCoro::Task<int> PeerCommandsService::_migratePlainChatPins()
{
    QPointer<PeerCommandsService> self(this);
    PreferencesStore* prefs = _host.commandsPreferences();
    AppDb* store = _host.commandsStore();
    if (!prefs || !store) {
        co_return 0;
    }
    int moved = 0;
    const QStringList keys = prefs->keys();
    for (const QString& key : keys) {
        const bool list = key.startsWith(QLatin1String(kPinsKeyPrefix));
        const bool rev = key.startsWith(QLatin1String(kPinsRevKeyPrefix));
        if (!list && !rev) {
            continue;
        }
        QString value;
        if (list) {
            value = prefs->getString(key).value_or(QString());
        } else {
            value = QString::number(prefs->getInt(key).value_or(0));
        }
        // A value already in the store is newer than the plain one.
        const std::optional<QString> existing = co_await store->kv().localKvGet(key);
        if (!self) {
            co_return moved;
        }
        if (!existing) {
            co_await store->kv().localKvSet(key, value);
            if (!self) {
                co_return moved;
            }
        }
        prefs->remove(key);
        ++moved;
    }
    if (moved > 0) {
        _ctx.diag().event(
            QStringLiteral("pins"), QStringLiteral("migrated_to_store"), {{QStringLiteral("entries"), moved}});
    }
    co_return moved;
}

QCoro::Task<int64_t> PeerCommandsService::broadcastChatPins(QString convoId, std::vector<PinnedRef> pins)
{
    QPointer<PeerCommandsService> self(this);
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        co_return 0;
    }
    if (isRoomConvoId(id)) {
        // Room pins follow the room's policy, which this build has not.
        throw std::runtime_error("pinMessagesDenied");
    }
    std::vector<PinnedRef> list;
    for (const PinnedRef& pin : pins) {
        const QString eventId = pin.eventId.trimmed();
        if (eventId.isEmpty() || list.size() >= static_cast<size_t>(kChatPinsLimit)) {
            continue;
        }
        list.push_back(PinnedRef{eventId, pin.previewText, pin.pinnedAtMs});
    }
    const QString key = pinsStorageKey(id);
    const int64_t stored = co_await chatPinsRevision(key);
    if (!self) {
        co_return 0;
    }
    const int64_t now = _now();
    const int64_t revision = now > stored ? now : stored + 1;
    co_await rememberChatPins(key, list, revision);
    if (!self) {
        co_return revision;
    }
    _changed(id);
    detach(_sendChatPinsCommand(key, list, revision), &_ctx.diag(), "pins_send");
    co_return revision;
}

QCoro::Task<void> PeerCommandsService::_sendChatPinsCommand(
    QString storageKey, std::vector<PinnedRef> pins, int64_t revision)
{
    QPointer<PeerCommandsService> self(this);
    const QString text = buildPinSyncCommand(pins, storageKey, revision);
    bool partial = false;
    try {
        ControlMessageOptions options;
        options.queueIfNoDevices = true;
        options.ttlSeconds = 604'800;
        co_await _delivery.sendControlMessage(text, storageKey, options);
        if (!self) {
            co_return;
        }
        try {
            co_await _delivery._sendSelfMirrorControl(text);
        } catch (...) {
        }
    } catch (const std::exception& e) {
        partial = true;
        if (self) {
            _ctx.diag().event(QStringLiteral("pins"), QStringLiteral("send_failed"),
                {{QStringLiteral("convo"), DiagLog::pfx(storageKey)}, {QStringLiteral("reason"), shortErrorTag(e)}});
        }
    }
    if (!self) {
        co_return;
    }
    AppDb* store = _host.commandsStore();
    if (!store) {
        co_return;
    }
    const QString to = co_await _chatPinsRecipientsKey(storageKey);
    if (!self) {
        co_return;
    }
    Json record = Json::object();
    record["rev"] = revision;
    record["at"] = _now();
    record["partial"] = partial;
    record["to"] = to.toStdString();
    try {
        co_await store->kv().localKvSet(
            QLatin1String(kPinsSentKeyPrefix) + storageKey, QString::fromStdString(dumpJson(record)));
    } catch (...) {
    }
}

QCoro::Task<QString> PeerCommandsService::_chatPinsRecipientsKey(QString convoId)
{
    AppDb* store = _host.commandsStore();
    const QString peer = pinsStorageKey(convoId);
    if (!store || peer.isEmpty() || isRoomConvoId(peer)) {
        co_return QString();
    }
    try {
        const DbRows rows = co_await store->contacts().contactDevicesList(peer);
        QStringList ids;
        for (const DbRow& row : rows) {
            ids << row.text(u"device_id");
        }
        co_return chatPinsRecipientsKeyOf(ids);
    } catch (...) {
    }
    co_return QString();
}

QCoro::Task<void> PeerCommandsService::maybeResendChatPins(QString convoId)
{
    QPointer<PeerCommandsService> self(this);
    const QString key = pinsStorageKey(convoId);
    AppDb* store = _host.commandsStore();
    // Room pins are sent by the rooms.
    if (key.isEmpty() || !store || isRoomConvoId(key) || _pinsResendInFlight.contains(key)) {
        co_return;
    }
    _pinsResendInFlight.insert(key);
    try {
        const std::vector<PinnedRef> pins = co_await loadChatPins(key);
        if (!self) {
            co_return;
        }
        const int64_t revision = co_await chatPinsRevision(key);
        if (!self) {
            co_return;
        }
        std::optional<QString> stored;
        QString to;
        if (revision > 0) {
            stored = co_await store->kv().localKvGet(QLatin1String(kPinsSentKeyPrefix) + key);
            if (!self) {
                co_return;
            }
            to = co_await _chatPinsRecipientsKey(key);
            if (!self) {
                co_return;
            }
        }
        Json sent = Json::object();
        if (stored) {
            if (std::optional<Json> record = parseJson(stored->toUtf8()); record && record->is_object()) {
                sent = std::move(*record);
            }
        }
        const Json* partial = json::member(sent, "partial");
        const bool wasPartial = partial && partial->is_boolean() && partial->get<bool>();
        if (shouldResendChatPins(_now(), to, revision, jsonWholeNumber(sent, "at"), wasPartial, jsonText(sent, "to"),
                jsonWholeNumber(sent, "rev"))) {
            _ctx.diag().event(QStringLiteral("pins"), QStringLiteral("resend"),
                {{QStringLiteral("convo"), DiagLog::pfx(key)},
                    {QStringLiteral("pins"), static_cast<qlonglong>(pins.size())}});
            co_await _sendChatPinsCommand(key, pins, revision);
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("pins"), QStringLiteral("resend_failed"),
                {{QStringLiteral("convo"), DiagLog::pfx(key)}, {QStringLiteral("reason"), shortErrorTag(e)}});
        }
    }
    if (self) {
        _pinsResendInFlight.remove(key);
    }
}

QCoro::Task<void> PeerCommandsService::_handlePinSync(InboundCommand command)
{
    const std::optional<PinSyncCommand> parsed = parsePinSyncCommand(command.text);
    if (!parsed) {
        co_return;
    }
    PinSyncFacts facts;
    facts.ownSender = command.ownSender;
    facts.senderPid = command.senderProfileId;
    facts.ownProfileId = _host.commandsOwnProfileId();
    facts.commandConvo = parsed->convo;
    const CommandAuthorization result = authorizeInboundPinSync(facts);
    if (!result.convoId) {
        _ctx.diag().event(QStringLiteral("pins"), QStringLiteral("cmd_ignored"),
            {{QStringLiteral("own"), command.ownSender}, {QStringLiteral("has_target"), result.why != "no_target"}});
        co_return;
    }
    try {
        co_await _adoptInboundChatPins(_now(), *parsed, *result.convoId);
    } catch (...) {
    }
}

QCoro::Task<bool> PeerCommandsService::_adoptInboundChatPins(
    int64_t timeMs, PinSyncCommand command, QString convoId, bool isOwn, QString senderProfileId)
{
    Q_UNUSED(isOwn);
    Q_UNUSED(senderProfileId);
    QPointer<PeerCommandsService> self(this);
    const QString id = convoId.trimmed();
    if (id.isEmpty() || isRoomConvoId(id)) {
        // Room pins are adopted by the rooms, under their pin rights.
        co_return false;
    }
    int64_t revision = inboundPinsRevision(command.rev, timeMs, _now());
    const int64_t current = co_await chatPinsRevision(id);
    if (!self || revision <= current) {
        co_return false;
    }
    const std::vector<PinnedRef> local = co_await loadChatPins(id);
    if (!self) {
        co_return false;
    }
    std::vector<PinnedRef> list = command.pins;
    bool merged = false;
    if (needsFirstAdoptionMerge(false, local, current)) {
        list = mergeChatPins(command.pins, local);
        merged = mergeAddsPins(list, command.pins);
    }
    if (merged) {
        const int64_t now = _now();
        revision = revision < now ? now : revision + 1;
    }
    co_await rememberChatPins(id, list, revision);
    if (!self) {
        co_return true;
    }
    _ctx.diag().event(QStringLiteral("pins"), QStringLiteral("adopted"),
        {{QStringLiteral("convo"), DiagLog::pfx(id)}, {QStringLiteral("pins"), static_cast<qlonglong>(list.size())},
            {QStringLiteral("merged"), merged}});
    _changed(id);
    if (merged) {
        co_await _sendChatPinsCommand(id, list, revision);
    }
    co_return true;
}

QCoro::Task<void> PeerCommandsService::dropLocalChatPinsBefore(QString convoId, int64_t cutoffMs)
{
    QPointer<PeerCommandsService> self(this);
    AppDb* store = _host.commandsStore();
    const QString id = convoId.trimmed();
    if (id.isEmpty() || !store) {
        co_return;
    }
    QStringList keys{id};
    const QString bare = pinsStorageKey(id);
    if (!bare.isEmpty() && !keys.contains(bare)) {
        keys << bare;
    }
    bool anyChanged = false;
    for (const QString& key : keys) {
        try {
            const std::vector<PinnedRef> pins = co_await loadChatPins(key);
            if (!self) {
                co_return;
            }
            if (pins.empty()) {
                continue;
            }
            std::vector<PinnedRef> kept;
            for (const PinnedRef& pin : pins) {
                std::optional<int64_t> createdAt;
                for (const QString& lookup : keys) {
                    createdAt = co_await store->events().payloadEventCreatedAtMs(lookup, pin.eventId);
                    if (!self) {
                        co_return;
                    }
                    if (createdAt) {
                        break;
                    }
                }
                if (createdAt ? *createdAt >= cutoffMs : pin.pinnedAtMs > cutoffMs) {
                    kept.push_back(pin);
                }
            }
            if (kept.size() == pins.size()) {
                continue;
            }
            const int64_t revision = co_await chatPinsRevision(key);
            if (!self) {
                co_return;
            }
            co_await rememberChatPins(key, kept, revision);
            if (!self) {
                co_return;
            }
            anyChanged = true;
            _ctx.diag().event(QStringLiteral("pins"), QStringLiteral("local_drop"),
                {{QStringLiteral("convo"), DiagLog::pfx(key)},
                    {QStringLiteral("dropped"), static_cast<qlonglong>(pins.size() - kept.size())}});
        } catch (...) {
        }
    }
    if (anyChanged && self) {
        _changed(id);
    }
}

QCoro::Task<void> PeerCommandsService::dropLocalChatPinsFor(QString convoId, QSet<QString> payloadEventIds)
{
    QPointer<PeerCommandsService> self(this);
    const QString id = convoId.trimmed();
    if (id.isEmpty() || payloadEventIds.isEmpty()) {
        co_return;
    }
    QStringList keys{id};
    const QString bare = pinsStorageKey(id);
    if (!bare.isEmpty() && !keys.contains(bare)) {
        keys << bare;
    }
    bool anyChanged = false;
    for (const QString& key : keys) {
        const std::vector<PinnedRef> pins = co_await loadChatPins(key);
        if (!self) {
            co_return;
        }
        std::vector<PinnedRef> kept;
        for (const PinnedRef& pin : pins) {
            if (!payloadEventIds.contains(pin.eventId.trimmed())) {
                kept.push_back(pin);
            }
        }
        if (kept.size() == pins.size()) {
            continue;
        }
        const int64_t revision = co_await chatPinsRevision(key);
        if (!self) {
            co_return;
        }
        co_await rememberChatPins(key, kept, revision);
        if (!self) {
            co_return;
        }
        anyChanged = true;
    }
    if (anyChanged) {
        _changed(id);
    }
}

} // namespace quorvell
