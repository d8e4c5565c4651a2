// Registration with the inbound router, sender authentication, reactions,
// clear history, typing and the QR introduction.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service_p.h"

#include "conversations/conversations_service.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "delivery/delivery_service.h"
#include "inbound/inbound_router.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_requests.h"

#include <QPointer>

namespace quorvell {

using namespace peer_commands_p;

namespace {

// A pairing the user started stays open this long for the introduction.
constexpr int64_t kQrPairingWindowMs = 10 * 60 * 1000;
constexpr int64_t kTypingShownMs = 7'000;

} // namespace

PeerCommandsService::PeerCommandsService(RuntimeContext& ctx, PeerCommandsHost& host, InboundRouter& router,
    DeliveryService& delivery, ConversationsService& conversations)
    : _ctx(ctx)
    , _host(host)
    , _router(router)
    , _delivery(delivery)
    , _conversations(conversations)
    , _typingSweep(ctx.scheduler())
{
    QPointer<PeerCommandsService> self(this);
    for (const InboundCommandKind kind : handledKinds()) {
        _router.registerHandler(kind, [self](InboundCommand command) -> QCoro::Task<void> {
            if (!self) {
                co_return;
            }
            co_await self->handleCommand(std::move(command));
        });
    }
    _registered = true;
}

PeerCommandsService::~PeerCommandsService()
{
    stop();
}

const std::vector<InboundCommandKind>& PeerCommandsService::handledKinds()
{
    using K = InboundCommandKind;
    static const std::vector<InboundCommandKind> kinds = {K::edit, K::pinSync, K::clearHistory, K::typing, K::reaction,
        K::qrPairing, K::selfMirrorRead, K::selfMirrorReceipt, K::selfMirrorMsg, K::selfMirrorReaction,
        K::selfMirrorAtt, K::selfMirrorSticker, K::selfMirrorConvo, K::selfMirrorFolder, K::convoTimer};
    return kinds;
}

void PeerCommandsService::startLocal()
{
    auto migrate = [](QPointer<PeerCommandsService> self) -> QCoro::Task<void> {
        if (self) {
            co_await self->_migratePlainChatPins();
        }
    };
    detach(migrate(QPointer<PeerCommandsService>(this)), &_ctx.diag(), "pins_migrate");
}

void PeerCommandsService::stop()
{
    if (_stopped) {
        return;
    }
    _stopped = true;
    _typingSweep.cancel();
    if (_registered) {
        for (const InboundCommandKind kind : handledKinds()) {
            _router.unregisterHandler(kind);
        }
        _registered = false;
    }
}

int64_t PeerCommandsService::_now() const
{
    return _ctx.clock().nowMs();
}

void PeerCommandsService::_changed(const QString& convoId)
{
    _host.commandsConversationChanged(convoId);
}

QCoro::Task<void> PeerCommandsService::handleCommand(InboundCommand command)
{
    using K = InboundCommandKind;
    switch (command.kind) {
    case K::edit:
        co_await _handleEdit(std::move(command));
        break;
    case K::pinSync:
        co_await _handlePinSync(std::move(command));
        break;
    case K::clearHistory:
        co_await _handleClearHistory(std::move(command));
        break;
    case K::typing:
        co_await _handleTyping(std::move(command));
        break;
    case K::reaction:
        co_await _handleReaction(std::move(command));
        break;
    case K::qrPairing:
        co_await _handleQrPairing(std::move(command));
        break;
    case K::selfMirrorRead:
        co_await _handleSelfMirrorRead(std::move(command));
        break;
    case K::selfMirrorReceipt:
        co_await _handleSelfMirrorReceipt(std::move(command));
        break;
    case K::selfMirrorMsg:
        co_await _handleSelfMirrorMsg(std::move(command));
        break;
    case K::selfMirrorReaction:
        co_await _handleSelfMirrorReaction(std::move(command));
        break;
    case K::selfMirrorAtt:
        co_await _handleSelfMirrorAtt(std::move(command));
        break;
    case K::selfMirrorSticker:
        co_await _handleSelfMirrorSticker(std::move(command));
        break;
    case K::selfMirrorConvo:
        co_await _handleSelfMirrorConvo(std::move(command));
        break;
    case K::selfMirrorFolder:
        co_await _handleSelfMirrorFolder(std::move(command));
        break;
    case K::convoTimer:
        co_await _handleConvoTimer(std::move(command));
        break;
    default:
        break;
    }
}

QCoro::Task<std::optional<QString>> PeerCommandsService::_authenticatedCommandSenderProfileId(
    QString senderDeviceId, QString senderProfileId)
{
    SenderFacts facts;
    facts.senderDeviceId = senderDeviceId.trimmed();
    facts.senderProfileId = senderProfileId;
    facts.senderDeviceIsOwn = !facts.senderDeviceId.isEmpty() && _host.commandsIsOwnDevice(facts.senderDeviceId);
    facts.ownProfileId = _host.commandsOwnProfileId();
    AppDb* store = _host.commandsStore();
    if (!facts.senderDeviceIsOwn && senderProfileId.trimmed().isEmpty() && !facts.senderDeviceId.isEmpty() && store) {
        QPointer<PeerCommandsService> self(this);
        try {
            QStringList devices;
            devices << facts.senderDeviceId;
            const QHash<QString, QString> owners = co_await store->contacts().contactProfilesForDeviceIds(devices);
            if (owners.contains(facts.senderDeviceId)) {
                facts.storedDeviceProfile = owners.value(facts.senderDeviceId);
            }
        } catch (...) {
        }
        if (!self) {
            co_return std::nullopt;
        }
    }
    co_return authenticatedCommandSender(facts);
}

void PeerCommandsService::_rejected(
    const char* area, const CommandAuthorization& result, const InboundCommand& command, const QString& convo)
{
    _ctx.diag().event(QString::fromLatin1(area), QStringLiteral("inbound_rejected"),
        {{QStringLiteral("why"), result.why}, {QStringLiteral("deferred"), result.deferrable},
            {QStringLiteral("sender_dev"), DiagLog::pfx(command.senderDeviceId)},
            {QStringLiteral("convo"), DiagLog::pfx(convo)}});
}

void PeerCommandsService::_parkIfDeferrable(
    const CommandAuthorization& result, const InboundCommand& command, const QString& roomId)
{
    if (result.verdict() != CommandVerdict::deferred || command.fromDeferredReplay) {
        return;
    }
    _host.commandsParkDeferredRoomCommand(roomId, result.senderPid, command.text, command.ciphertextB64,
        command.messageId, command.senderDeviceId, command.payloadCreatedAtMs);
}

// ---- Reactions ----

QCoro::Task<void> PeerCommandsService::_handleReaction(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<Json> object = parseReactionCommand(command.text);
    AppDb* store = _host.commandsStore();
    if (!object || !store) {
        co_return;
    }
    const QString eventId = jsonText(*object, "eventId");
    const QString convoId = jsonText(*object, "convoId");
    const QString emoji = jsonText(*object, "emoji");
    const QString actor = jsonText(*object, "actorProfileId");
    const Json* removedValue = json::member(*object, "removed");
    const bool removed = removedValue && removedValue->is_boolean() && removedValue->get<bool>();
    if (eventId.isEmpty() || convoId.isEmpty() || emoji.isEmpty() || actor.isEmpty()) {
        co_return;
    }

    ReactionFacts facts;
    facts.senderPid = co_await _authenticatedCommandSenderProfileId(command.senderDeviceId, command.senderProfileId);
    if (!self) {
        co_return;
    }
    facts.ownProfileId = _host.commandsOwnProfileId();
    facts.actorProfileId = actor;
    facts.commandConvoId = convoId;
    facts.senderDeviceId = command.senderDeviceId;
    const QString trimmedConvo = convoId.trimmed();
    const bool ownSender = facts.senderPid && *facts.senderPid == facts.ownProfileId.trimmed();
    if (isRoomConvoId(trimmedConvo)) {
        facts.room = co_await _host.commandsRoomFacts(trimmedConvo, facts.senderPid.value_or(QString()));
        if (!self) {
            co_return;
        }
    } else if (facts.senderPid && !ownSender) {
        const QString sender = *facts.senderPid;
        facts.directConvoExists = (co_await store->conversations().convoGet(sender)).has_value();
        if (!self) {
            co_return;
        }
        facts.requestConvoExists
            = (co_await store->conversations().convoGet(QStringLiteral("req:") + sender)).has_value();
        if (!self) {
            co_return;
        }
    }
    if (facts.senderPid && !ownSender) {
        facts.convosHoldingMessage = co_await store->conversations().convoIdsForMessageKey(eventId);
        if (!self) {
            co_return;
        }
    }
    const CommandAuthorization result = authorizeInboundReaction(facts);
    if (!result.convoId) {
        _rejected("reaction", result, command, convoId);
        _parkIfDeferrable(result, command, trimmedConvo);
        co_return;
    }
    if (removed) {
        co_await store->events().messageReactionDelete(eventId, actor.trimmed());
        if (!self) {
            co_return;
        }
        _changed(*result.convoId);
        co_return;
    }
    // Plain locals: GCC 12 miscompiles a conditional inside a co_await
    // argument list.
    const std::optional<QString> name = nonEmptyText(jsonText(*object, "actorName"));
    std::optional<QString> avatar;
    if (const QString path = jsonText(*object, "actorAvatarPath"); !path.isEmpty()) {
        avatar = path;
    }
    const QString target = *result.convoId;
    const bool changed
        = co_await store->events().messageReactionUpsert(eventId, target, actor.trimmed(), emoji, name, avatar);
    if (self && changed) {
        _changed(*result.convoId);
    }
}

// ---- Clear history ----

QString PeerCommandsService::_conversationHistoryClearCutoffPrefKey(const QString& convoId)
{
    return QStringLiteral("convo_history_clear_cutoff_v1_") + convoId.trimmed();
}

std::optional<int64_t> PeerCommandsService::_conversationHistoryClearCutoffMs(const QString& convoId) const
{
    const QString id = convoId.trimmed();
    PreferencesStore* prefs = _host.commandsPreferences();
    if (id.isEmpty() || !prefs) {
        return std::nullopt;
    }
    const int64_t value = prefs->getInt(_conversationHistoryClearCutoffPrefKey(id)).value_or(0);
    return value > 0 ? std::optional<int64_t>(value) : std::nullopt;
}

bool PeerCommandsService::_shouldDropConversationEventByClearCutoff(const QString& convoId, int64_t createdAtMs) const
{
    if (createdAtMs <= 0) {
        return false;
    }
    const std::optional<int64_t> cutoff = _conversationHistoryClearCutoffMs(convoId);
    return cutoff && createdAtMs <= *cutoff;
}

QCoro::Task<void> PeerCommandsService::_applyConversationHistoryClear(QString convoId, int64_t cutoffMs)
{
    QPointer<PeerCommandsService> self(this);
    const QString id = convoId.trimmed();
    if (id.isEmpty() || cutoffMs <= 0) {
        co_return;
    }
    int64_t cutoff = cutoffMs;
    if (PreferencesStore* prefs = _host.commandsPreferences()) {
        cutoff = std::max(cutoff, prefs->getInt(_conversationHistoryClearCutoffPrefKey(id)).value_or(0));
        prefs->setInt(_conversationHistoryClearCutoffPrefKey(id), cutoff);
    }
    if (AppDb* store = _host.commandsStore()) {
        co_await store->events().clearConversationHistoryUpTo(id, cutoff);
        if (!self) {
            co_return;
        }
    }
    co_await dropLocalChatPinsBefore(id, cutoff);
    if (!self) {
        co_return;
    }
    _changed(id);
}

QCoro::Task<void> PeerCommandsService::_handleClearHistory(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<Json> object = parseClearHistoryCommand(command.text);
    if (!object) {
        co_return;
    }
    const QString convoId = jsonText(*object, "convoId").trimmed();
    const int64_t cutoff = jsonWholeNumber(*object, "cutoffCreatedAtMs");
    if (convoId.isEmpty() || cutoff <= 0) {
        co_return;
    }
    ClearHistoryFacts facts;
    facts.senderPid = co_await _authenticatedCommandSenderProfileId(command.senderDeviceId, command.senderProfileId);
    if (!self) {
        co_return;
    }
    facts.ownProfileId = _host.commandsOwnProfileId();
    facts.commandConvoId = convoId;
    if (isRoomConvoId(convoId)) {
        facts.room = co_await _host.commandsRoomFacts(convoId, facts.senderPid.value_or(QString()));
        if (!self) {
            co_return;
        }
    }
    const CommandAuthorization result = authorizeInboundClearHistory(facts);
    if (!result.convoId) {
        _rejected("clear_history", result, command, convoId);
        _parkIfDeferrable(result, command, convoId);
        co_return;
    }
    co_await _applyConversationHistoryClear(*result.convoId, clampInboundClearCutoffMs(cutoff, _now()));
}

QCoro::Task<void> PeerCommandsService::clearChatHistoryEverywhere(
    QString convoId, std::optional<QString> directPeerProfileId)
{
    QPointer<PeerCommandsService> self(this);
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        co_return;
    }
    if (isRoomConvoId(id)) {
        // Rooms clear through their own policy, which this build has not.
        throw std::runtime_error("adminOnly");
    }
    QString own = _host.commandsOwnProfileId().trimmed();
    const int64_t cutoff = _now();
    co_await _applyConversationHistoryClear(id, cutoff);
    if (!self) {
        co_return;
    }
    const QString peer = directPeerProfileId.value_or(id).trimmed();
    if (peer.isEmpty() || own.isEmpty()) {
        co_return;
    }
    co_await _delivery.sendControlMessage(buildClearHistoryCommand(peer, cutoff, false), own);
    if (!self) {
        co_return;
    }
    if (peer != own) {
        co_await _delivery.sendControlMessage(buildClearHistoryCommand(own, cutoff, false), peer);
    }
}

// ---- Typing ----

QCoro::Task<void> PeerCommandsService::_handleTyping(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const std::optional<Json> object = parseTypingCommand(command.text);
    AppDb* store = _host.commandsStore();
    if (!object || !store) {
        co_return;
    }
    const QString action = jsonText(*object, "action").trimmed().toLower();
    const QString convoId = jsonText(*object, "convoId").trimmed();
    const bool start = action == QLatin1String("start") || action == QLatin1String("typing");
    if (!start && action != QLatin1String("stop")) {
        co_return;
    }
    TypingFacts facts;
    facts.senderPid = co_await _authenticatedCommandSenderProfileId(command.senderDeviceId, command.senderProfileId);
    if (!self) {
        co_return;
    }
    facts.ownProfileId = _host.commandsOwnProfileId();
    facts.commandConvoId = convoId;
    if (facts.senderPid) {
        if (isRoomConvoId(convoId)) {
            facts.room = co_await _host.commandsRoomFacts(convoId, *facts.senderPid);
        } else {
            const QString sender = *facts.senderPid;
            facts.directConvoExists = (co_await store->conversations().convoGet(sender)).has_value()
                || (co_await store->conversations().convoGet(QStringLiteral("req:") + sender)).has_value();
        }
        if (!self) {
            co_return;
        }
    }
    const CommandAuthorization result = authorizeInboundTyping(facts);
    if (!result.convoId) {
        co_return;
    }
    const Json* created = json::member(*object, "createdAtMs");
    const int64_t createdAt = created && created->is_number() ? json::truncatedInt(*created).value_or(0) : 0;
    if (start && _host.commandsEphemeralOnlineOnly() && typingStartIsStale(createdAt, _now())) {
        co_return;
    }
    _setConversationTyping(*result.convoId, start, _now() + kTypingShownMs, true, result.senderPid);
}

void PeerCommandsService::_setConversationTyping(
    QString convoId, bool typing, int64_t expiresAtMs, bool notify, QString senderProfileId)
{
    const QString key = normalizeTypingConvoId(convoId);
    if (key.isEmpty()) {
        return;
    }
    const bool changed = typing ? _typing.start(key, senderProfileId, expiresAtMs) : _typing.stop(key, senderProfileId);
    _refreshTypingSweepTimer();
    if (changed && notify) {
        _changed(key);
    }
}

void PeerCommandsService::clearConversationTyping(const QString& convoId)
{
    const QString key = normalizeTypingConvoId(convoId);
    if (key.isEmpty()) {
        return;
    }
    _typing.clear(key);
    _refreshTypingSweepTimer();
}

void PeerCommandsService::_refreshTypingSweepTimer()
{
    _typing.purge(_now());
    if (_typing.empty()) {
        _typingSweep.cancel();
        return;
    }
    if (_typingSweep.isActive() || _stopped) {
        return;
    }
    _typingSweep.startPeriodic(1'000, [this] {
        if (_typing.purge(_now())) {
            _changed(QString());
        }
        if (_typing.empty()) {
            _typingSweep.cancel();
        }
    });
}

bool PeerCommandsService::isConversationTyping(const QString& convoId)
{
    const QString key = normalizeTypingConvoId(convoId);
    _typing.purge(_now());
    return _typing.isTyping(key, _now());
}

QStringList PeerCommandsService::conversationTypingProfileIds(const QString& convoId)
{
    const QString key = normalizeTypingConvoId(convoId);
    if (key.isEmpty()) {
        return {};
    }
    _typing.purge(_now());
    return _typing.typers(key, _now(), _host.commandsOwnProfileId());
}

std::optional<QString> PeerCommandsService::conversationTypingProfileId(const QString& convoId) const
{
    return _typing.lastTyper(normalizeTypingConvoId(convoId), _now());
}

QCoro::Task<void> PeerCommandsService::sendTypingState(
    QString convoId, QString recipientProfileId, bool start, bool durable)
{
    Q_UNUSED(durable);
    const QString recipient = recipientProfileId.trimmed();
    QString key = normalizeTypingConvoId(convoId);
    if (!isRoomConvoId(key)) {
        const QString own = _host.commandsOwnProfileId().trimmed();
        if (!own.isEmpty()) {
            key = own;
        } else if (key.startsWith(QLatin1String("dev:"))) {
            key = recipient;
        }
    }
    if (recipient.isEmpty() || key.isEmpty()) {
        co_return;
    }
    ControlMessageOptions options;
    options.ttlSeconds = 20;
    options.forceRelayFlush = true;
    try {
        co_await _delivery.sendControlMessage(buildTypingCommand(start, key, _now()), recipient, options);
    } catch (...) {
    }
}

// ---- QR pairing ----

QString PeerCommandsService::beginQrPairing(const QString& profileId)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        return QString();
    }
    PendingQrPairing pending;
    pending.nonce = freshUuid();
    pending.expiresAtMs = _now() + kQrPairingWindowMs;
    _qrPairings.insert(id, pending);
    return pending.nonce;
}

void PeerCommandsService::cancelQrPairing(const QString& profileId)
{
    _qrPairings.remove(profileId.trimmed());
}

QCoro::Task<void> PeerCommandsService::_handleQrPairing(InboundCommand command)
{
    QPointer<PeerCommandsService> self(this);
    const QString sender = command.senderProfileId.trimmed();
    AppDb* store = _host.commandsStore();
    if (sender.isEmpty() || !store || command.ownSender) {
        co_return;
    }
    const auto parsed = parseQrPairingIntroductionCommand(command.text);
    if (!parsed) {
        co_return;
    }
    // Only a pairing the user started here, with the nonce it showed, may
    // make the sender a contact: anyone else would skip the request.
    const auto pending = _qrPairings.constFind(sender);
    const bool honoured = pending != _qrPairings.cend() && pending->expiresAtMs > _now() && parsed->second
        && *parsed->second == pending->nonce;
    if (!honoured) {
        _ctx.diag().event(QStringLiteral("request"), QStringLiteral("qr_pair_refused"),
            {{QStringLiteral("peer"), DiagLog::pfx(sender)},
                {QStringLiteral("pending"), pending != _qrPairings.cend()}});
        co_return;
    }
    _qrPairings.remove(sender);
    const std::optional<DbRow> contact = co_await store->contacts().contactGet(sender);
    if (!self || contact) {
        co_return;
    }
    const std::optional<QString> name = parsed->first ? nonEmptyText(*parsed->first) : std::nullopt;
    co_await store->contacts().contactUpsert(name, sender);
    if (!self) {
        co_return;
    }
    co_await store->requests().requestAccept(sender);
    if (!self) {
        co_return;
    }
    _host.commandsRefreshContact(sender);
    _ctx.diag().event(QStringLiteral("request"), QStringLiteral("qr_pair_auto_accept"),
        {{QStringLiteral("peer"), DiagLog::pfx(sender)}});
    _changed(sender);
}

} // namespace quorvell
