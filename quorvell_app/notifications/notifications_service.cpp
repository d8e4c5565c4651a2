#include "notifications/notifications_service.h"

#include "notifications/notification_settings.h"
#include "notifications/notifications_host.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/clock.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "diagnostics/notif_tap_trail.h"
#include "l10n/app_localizations.h"
#include "messaging/command_text.h"

#include <QDateTime>
#include <QPointer>

namespace quorvell {

namespace {

// The answers the decision reads, looked up before it runs so that the
// duplicate check and the ledger update happen without an await between
// them.
struct PrefetchedNotificationLookups final : NotificationLookups {
    NotificationsHost* host = nullptr;
    std::optional<NotificationConvoRow> row;
    QHash<QString, NotificationPeerInfo> peers;

    bool isOwnDeviceId(const QString& id) const override { return host->notifIsOwnDeviceId(id); }
    QString ownProfileId() const override { return host->notifOwnProfileId(); }
    QString ownDeviceId() const override { return host->notifOwnDeviceId(); }
    bool storeOpen() const override { return host->notifStoreOpen(); }
    std::optional<NotificationConvoRow> convoRow(const QString&) override { return row; }
    QString requestNickname(const QString& pid) override { return peers.value(pid).nickname; }
    QString contactDisplayName(const QString& pid, bool) override
    {
        const NotificationPeerInfo info = peers.value(pid);
        return info.displayName.trimmed().isEmpty() ? info.nickname : info.displayName;
    }
    bool isSavedMessagesConvo(const QString& id) override { return host->notifIsSavedMessagesConvo(id); }
    std::optional<QString> roomSenderProfileId(const QString&, const QString&, const QString& pid) override
    {
        // Rooms are not in this build: only the sender the message names.
        return pid.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(pid.trimmed());
    }
    QString roomMemberDisplayName(const QString&, const QString&) override { return {}; }
    QString visiblePeerAvatarPath(const QString& pid) override { return peers.value(pid).avatarPath; }
    QString roomAvatarPath(const QString&) override { return {}; }
    QString roomMemberAvatarPath(const QString&, const QString&) override { return {}; }
    // No push service on this desktop: no message ever woke the application.
    int64_t pushWokeAtMs(const QString&) override { return 0; }
};

} // namespace

NotificationsService::NotificationsService(RuntimeContext& ctx, NotificationsHost& host)
    : _ctx(ctx)
    , _host(host)
    , _decider(nullptr, ctx.clock().nowMs())
{
}

void NotificationsService::setAppInForeground(bool foreground)
{
    _decider.setAppInForeground(foreground, _ctx.clock().nowMs());
    if (foreground) {
        refreshPushNotificationPolicy();
    }
}

int64_t NotificationsService::setActiveConversation(const QString& convoId)
{
    const QString id = convoId.trimmed();
    _activeConvo = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    _decider.setActiveConversation(_activeConvo);
    return ++_activeConvoGeneration;
}

void NotificationsService::clearActiveConversation(const QString& convoId, int64_t generation)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty() || generation != _activeConvoGeneration || _activeConvo != id) {
        return;
    }
    _activeConvo.reset();
    _decider.setActiveConversation(std::nullopt);
}

QCoro::Task<void> NotificationsService::maybeNotifyIncomingConvo(QString convoId, std::optional<QString> text,
    QString senderDeviceId, QString senderProfileId, int64_t createdAtMs, QString messageEventId, bool mentionsMe)
{
    QPointer<NotificationsService> self(this);
    const QString id = convoId.trimmed();
    if (_stopped || id.isEmpty()) {
        co_return;
    }
    PrefetchedNotificationLookups lookups;
    lookups.host = &_host;
    try {
        // Whatever the decision would drop before looking anything up costs
        // no store read.
        const QString dev = senderDeviceId.trimmed();
        if (!(!dev.isEmpty() && _host.notifIsOwnDeviceId(dev)) && _host.notifStoreOpen()) {
            lookups.row = co_await _host.notifConvoRow(id);
            if (!self || _stopped) {
                co_return;
            }
            std::optional<QString> peer;
            bool preferLocal = false;
            if (id.startsWith(QLatin1String("group:"))) {
                if (!senderProfileId.trimmed().isEmpty()) {
                    peer = senderProfileId.trimmed();
                }
            } else if (id.startsWith(QLatin1String("req:"))) {
                peer = id.mid(4).trimmed();
            } else {
                peer = id;
                preferLocal = _host.notifIsSavedMessagesConvo(id);
            }
            if (peer && !peer->isEmpty()) {
                NotificationPeerInfo info = co_await _host.notifPeerInfo(*peer, preferLocal);
                if (!self || _stopped) {
                    co_return;
                }
                lookups.peers.insert(*peer, std::move(info));
            }
        }
    } catch (const std::exception& e) {
        // A notification never holds back the message it is about.
        _ctx.diag().event(QStringLiteral("notif"), QStringLiteral("lookup_failed"),
            {{QStringLiteral("convo"), DiagLog::pfx(id)}, {QStringLiteral("error"), QString::fromUtf8(e.what())}});
        co_return;
    }

    NotificationTexts texts;
    if (const std::unique_ptr<AppLocalizations> l10n = _host.notifLocalizations()) {
        texts = NotificationTexts::from(*l10n);
    }
    const int64_t now = _ctx.clock().nowMs();
    const int localHour = QDateTime::fromMSecsSinceEpoch(now).time().hour();
    _decider.setPreferences(_host.notifPreferences());
    const NotificationOutcome outcome
        = _decider.decide(IncomingMessageNotice{id, std::move(text), std::move(senderDeviceId),
                              std::move(senderProfileId), createdAtMs, std::move(messageEventId), mentionsMe},
            lookups, texts, now, localHour);
    for (const NotificationDiag& e : outcome.events) {
        _ctx.diag().event(QStringLiteral("notif"), e.name, e.fields);
    }
    if (outcome.banner) {
        Q_EMIT inAppNotification(*outcome.banner);
    }
    if (outcome.cue) {
        Q_EMIT inAppCue(*outcome.cue);
    }
    // outcome.system: this desktop's own system notifications stay off; the
    // desktop notification service shows what inAppNotification carries.
}

std::optional<QString> NotificationsService::_darwinCategoryIdForConvo(const QString& convoId)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty() || id.startsWith(QLatin1String("req:"))) {
        return std::nullopt;
    }
    return QString::fromLatin1(kMessageCategoryId);
}

QCoro::Task<void> NotificationsService::_handleLocalNotificationResponse(NotificationResponse response)
{
    const QString convoId = response.payload.trimmed();
    const QString action = response.actionId.trimmed();
    if (response.tapped || action.isEmpty()) {
        co_await _emitNotificationTap(convoId);
    } else if (action == QLatin1String(kReplyActionId)) {
        if (!convoId.isEmpty() && !response.input.trimmed().isEmpty()) {
            co_await _handleNotificationReply(convoId, response.input);
        }
    } else if (action == QLatin1String(kMarkReadActionId)) {
        if (!convoId.isEmpty()) {
            co_await _handleNotificationMarkRead(convoId);
        }
    } else {
        co_await _emitNotificationTap(convoId);
    }
}

QCoro::Task<void> NotificationsService::_emitNotificationTap(QString convoId)
{
    const QString id = convoId.trimmed();
    if (!id.isEmpty()) {
        co_await NotifTapTrail::add(_ctx, id);
    }
}

QCoro::Task<void> NotificationsService::_handleNotificationMarkRead(QString convoId)
{
    if (convoId.startsWith(QLatin1String("req:")) || _stopped) {
        co_return;
    }
    QPointer<NotificationsService> self(this);
    std::optional<QString> failure;
    try {
        co_await _host.notifMarkChatRead(convoId);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (self && failure) {
        _ctx.diag().event(QStringLiteral("notif"), QStringLiteral("mark_read_fail"),
            {{QStringLiteral("convo"), DiagLog::pfx(convoId)}, {QStringLiteral("error"), *failure}});
    }
}

QCoro::Task<void> NotificationsService::_handleNotificationReply(QString convoId, QString text)
{
    if (convoId.startsWith(QLatin1String("req:")) || _stopped) {
        co_return;
    }
    QPointer<NotificationsService> self(this);
    std::optional<QString> failure;
    if (convoId.startsWith(QLatin1String("group:"))) {
        // Room messages are sent by the rooms service, which this build does
        // not have yet.
        failure = QStringLiteral("rooms_unavailable");
    } else {
        // What the user typed never goes out as a command.
        const QString safe = composerSafeText(text);
        try {
            co_await _host.notifSendMessage(convoId, safe);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    if (self && failure) {
        _ctx.diag().event(QStringLiteral("notif"), QStringLiteral("reply_fail"),
            {{QStringLiteral("convo"), DiagLog::pfx(convoId)}, {QStringLiteral("error"), *failure}});
    }
}

bool NotificationsService::setGlobalNotificationPrivacyLevel(int64_t level)
{
    PreferencesStore* prefs = _host.notifPreferences();
    if (!prefs || !NotificationSettings(*prefs).setGlobalNotificationPrivacyLevel(level)) {
        return false;
    }
    refreshPushNotificationPolicy();
    return true;
}

bool NotificationsService::setChatNotificationPrivacyOverride(const QString& convoId, std::optional<int64_t> level)
{
    PreferencesStore* prefs = _host.notifPreferences();
    if (!prefs || !NotificationSettings(*prefs).setChatNotificationPrivacyOverride(convoId, level)) {
        return false;
    }
    refreshPushNotificationPolicy();
    return true;
}

std::optional<int> NotificationsService::getChatNotificationPrivacyOverride(const QString& convoId) const
{
    PreferencesStore* prefs = _host.notifPreferences();
    return prefs ? NotificationSettings(*prefs).getChatNotificationPrivacyOverride(convoId) : std::nullopt;
}

void NotificationsService::refreshPushNotificationPolicy()
{
    detach(_syncPushTokenBestEffort(), &_ctx.diag(), "push_sync");
}

QCoro::Task<void> NotificationsService::_syncPushTokenBestEffort()
{
    if (_stopped) {
        co_return;
    }
    if (_push.syncInFlight) {
        _pushResyncRequested = true;
        _ctx.changes().add(QStringLiteral("push"), QString());
        co_return;
    }
    if (!_host.notifRelayClientPresent()) {
        co_return;
    }
    QPointer<NotificationsService> self(this);
    const int64_t now = _ctx.clock().nowMs();
    // In flight before the first await, so overlapping requests collapse.
    _push.syncInFlight = true;
    _push.lastAttemptMs = now;
    try {
        QStringList muted;
        try {
            muted = co_await _host.notifMutedNowConvoIds();
        } catch (...) {
            muted.clear();
        }
        if (self) {
            if (PreferencesStore* prefs = _host.notifPreferences()) {
                const int offset = QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc() / 60;
                _lastPolicySnapshot = buildPushPolicySnapshotB64(*prefs, muted, offset);
            }
            // No push service here: nothing is ever registered at the relay.
            _ctx.diag().event(QStringLiteral("push"), QStringLiteral("token_missing"),
                {{QStringLiteral("has_token"), false}, {QStringLiteral("platform"), QString()}});
        }
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    _push.syncInFlight = false;
    _ctx.changes().add(QStringLiteral("push"), QString());
    if (_pushResyncRequested && !_stopped) {
        _pushResyncRequested = false;
        refreshPushNotificationPolicy();
    }
}

} // namespace quorvell
