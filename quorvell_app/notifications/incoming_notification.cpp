#include "notifications/incoming_notification.h"

#include "notifications/notification_settings.h"

#include "core/json.h"
#include "core/preferences_store.h"
#include "core/text.h"
#include "l10n/app_localizations.h"
#include "messaging/command_text.h"
#include "messaging/plain_preview_text.h"

#include <QFileInfo>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int64_t kAnyConvoSpacingMs = 1'200;
constexpr int64_t kSameConvoSpacingMs = 2'500;
constexpr int64_t kBacklogSinceForegroundMs = 20'000;
constexpr int64_t kBacklogMessageAgeMs = 90'000;
constexpr int64_t kPushWakeWindowMs = 90'000;
constexpr int64_t kLedgerSaveSpacingMs = 10'000;
constexpr int kBodyPreviewChars = 100;

const QString kProductName = QStringLiteral("Quorvell");

bool usableFile(const QString& path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        return false;
    }
    const QFileInfo info(trimmed);
    return info.exists() && info.isFile() && info.size() > 0;
}

QString notifKey(const char* name)
{
    return QString::fromLatin1(name);
}

} // namespace

NotificationTexts NotificationTexts::from(const AppLocalizations& l10n)
{
    NotificationTexts texts;
    texts.room = l10n.notificationTitleRoom();
    texts.request = l10n.notificationTitleRequest();
    texts.genericContact = l10n.notificationTitleChat();
    texts.newMessage = l10n.notificationBodyNewMessage();
    return texts;
}

QString notificationPlainPreview(const QString& text)
{
    return chatPlainPreview(visibleMessageText(text));
}

IncomingNotificationDecider::IncomingNotificationDecider(PreferencesStore* prefs, int64_t constructedAtMs)
    : _prefs(prefs)
    , _foregroundSinceMs(constructedAtMs)
{
}

void IncomingNotificationDecider::setAppInForeground(bool foreground, int64_t nowMs)
{
    _foreground = foreground;
    if (foreground) {
        _foregroundSinceMs = nowMs;
    }
}

std::optional<QString> IncomingNotificationDecider::inAppBannerAvatarSeed(const QString& convoId,
    const std::optional<QString>& peerId, const std::optional<QString>& roomSenderProfileId, bool showsSender)
{
    const bool room = convoId.startsWith(QLatin1String("group:"));
    if (!showsSender) {
        return room ? std::optional<QString>(convoId) : std::nullopt;
    }
    const QString candidate = (room ? roomSenderProfileId : peerId).value_or(QString()).trimmed();
    return candidate.isEmpty() ? convoId : candidate;
}

void IncomingNotificationDecider::_ensureNotifiedDedupLoaded(int64_t nowMs)
{
    if (_ledgerLoaded || _prefs == nullptr) {
        return;
    }
    // Set first: a read that fails is not tried again.
    _ledgerLoaded = true;
    const auto stored = _prefs->getString(notifKey(kLedgerKey));
    if (!stored) {
        return;
    }
    const auto object = parseJsonObject(stored->toStdString());
    if (!object) {
        return;
    }
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (it.key().empty() || !it.value().is_number()) {
            continue;
        }
        const auto at = static_cast<int64_t>(it.value().get<double>());
        if (at < nowMs - kLedgerWindowMs) {
            continue;
        }
        const QString k = toQString(it.key());
        _ledger[k] = std::max(_ledger.value(k, 0), at);
    }
}

void IncomingNotificationDecider::_persistNotifiedDedupBestEffort(int64_t nowMs)
{
    if (_prefs == nullptr || nowMs - _ledgerPersistedAtMs < kLedgerSaveSpacingMs) {
        return;
    }
    _ledgerPersistedAtMs = nowMs;
    std::vector<std::pair<QString, int64_t>> kept;
    for (auto it = _ledger.cbegin(); it != _ledger.cend(); ++it) {
        if (it.value() >= nowMs - kLedgerWindowMs) {
            kept.emplace_back(it.key(), it.value());
        }
    }
    if (kept.size() > static_cast<size_t>(kLedgerCap)) {
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        kept.resize(kLedgerCap);
    }
    Json out = Json::object();
    for (const auto& [k, at] : kept) {
        out[k.toStdString()] = at;
    }
    _prefs->setString(notifKey(kLedgerKey), toQString(out.dump()));
}

std::optional<QString> IncomingNotificationDecider::_resolveNotificationAvatarPath(NotificationLookups& lookups,
    const QString& convoId, const std::optional<QString>& roomSender, bool showsSender) const
{
    if (!showsSender) {
        return std::nullopt;
    }
    if (!convoId.startsWith(QLatin1String("group:"))) {
        const QString peer = convoId.startsWith(QLatin1String("req:")) ? convoId.mid(4).trimmed() : convoId;
        const QString path = lookups.visiblePeerAvatarPath(peer).trimmed();
        return usableFile(path) ? std::optional<QString>(path) : std::nullopt;
    }
    const QString roomAvatar = lookups.roomAvatarPath(convoId).trimmed();
    if (usableFile(roomAvatar)) {
        return roomAvatar;
    }
    if (lookups.ownDeviceId().trimmed().isEmpty() || !roomSender) {
        return std::nullopt;
    }
    const QString senderAvatar = lookups.visiblePeerAvatarPath(*roomSender).trimmed();
    if (usableFile(senderAvatar)) {
        return senderAvatar;
    }
    const QString memberAvatar = lookups.roomMemberAvatarPath(convoId, *roomSender).trimmed();
    return usableFile(memberAvatar) ? std::optional<QString>(memberAvatar) : std::nullopt;
}

NotificationOutcome IncomingNotificationDecider::decide(const IncomingMessageNotice& message,
    NotificationLookups& lookups, const NotificationTexts& texts, int64_t nowMs, int localHour)
{
    NotificationOutcome out;
    const QString convoId = message.convoId.trimmed();
    if (convoId.isEmpty()) {
        return out;
    }
    const QString convoPfx = DiagLog::pfx(convoId);

    // Echoes of what this profile sent itself.
    const QString senderDev = message.senderDeviceId.trimmed();
    if (!senderDev.isEmpty() && lookups.isOwnDeviceId(senderDev)) {
        out.events.push_back({QStringLiteral("suppress_self_echo"),
            {{QStringLiteral("convo"), convoPfx}, {QStringLiteral("sender_dev"), DiagLog::pfx(senderDev)}}});
        return out;
    }
    const QString senderPid = message.senderProfileId.trimmed();
    const QString ownPid = lookups.ownProfileId().trimmed();
    if (!senderPid.isEmpty() && !ownPid.isEmpty() && senderPid == ownPid) {
        out.events.push_back({QStringLiteral("suppress_self_profile"),
            {{QStringLiteral("convo"), convoPfx}, {QStringLiteral("sender_pid"), DiagLog::pfx(senderPid)}}});
        return out;
    }

    const int64_t createdAt = message.createdAtMs;
    if (createdAt >= 1 && nowMs - createdAt >= kMaxAgeMs) {
        return out;
    }

    // The ledgers are updated before anything else is looked at, so a
    // message seen during a call, or twice, is never notified later.
    if (createdAt >= 1) {
        const QString key = QStringLiteral("c:") + convoId + QLatin1Char('@') + QString::number(createdAt);
        _ensureNotifiedDedupLoaded(nowMs);
        const auto it = _ledger.constFind(key);
        if (it != _ledger.cend() && nowMs - it.value() < kLedgerWindowMs) {
            out.events.push_back({QStringLiteral("suppress_resend_duplicate"), {{QStringLiteral("convo"), convoPfx}}});
            return out;
        }
        _ledger[key] = nowMs;
    }
    const QString eventId = message.messageEventId.trimmed();
    if (!eventId.isEmpty()) {
        _ensureNotifiedDedupLoaded(nowMs);
        const auto it = _ledger.constFind(eventId);
        if (it != _ledger.cend() && nowMs - it.value() < kLedgerWindowMs) {
            return out;
        }
        _ledger[eventId] = nowMs;
        if (_ledger.size() > kLedgerCap) {
            for (auto e = _ledger.begin(); e != _ledger.end();) {
                e = e.value() < nowMs - kLedgerWindowMs ? _ledger.erase(e) : std::next(e);
            }
        }
        _persistNotifiedDedupBestEffort(nowMs);
    }

    if (_callInProgress || _prefs == nullptr || !lookups.storeOpen() || lookups.ownDeviceId().trimmed().isEmpty()) {
        return out;
    }
    NotificationSettings settings(*_prefs);
    using namespace notif_keys;
    if (!settings.readNotifBoolCompat(true, notifKey(kAllAccounts), notifKey(kAllAccountsLegacy))) {
        return out;
    }
    const bool room = convoId.startsWith(QLatin1String("group:"));
    const bool request = convoId.startsWith(QLatin1String("req:"));
    const bool categoryOn = room
        ? settings.readNotifBoolCompat(true, notifKey(kGroups), notifKey(kGroupsLegacy))
        : settings.readNotifBoolCompat(true, notifKey(kPrivateChats), notifKey(kPrivateChatsLegacy));
    if (!categoryOn) {
        return out;
    }

    const std::optional<NotificationConvoRow> row = lookups.convoRow(convoId);
    if (row) {
        // A timed mute that has run out unmutes, whatever "muted" says.
        const bool muted = row->mutedUntilMs == -1 || (row->mutedUntilMs > 0 && nowMs < row->mutedUntilMs)
            || (row->mutedUntilMs <= 0 && row->mutedUntilMs != -1 && row->muted != 0);
        if (muted && !(row->mutedMentionsOnly != 0 && message.mentionsMe)) {
            return out;
        }
    }

    const ChatNotificationPolicy policy = settings.loadChatNotificationPolicy(convoId);
    if (!policy.enabled) {
        return out;
    }
    if (NotificationSettings::isConvoQuietNow(
            localHour, policy.quietHours, policy.quietStartHour, policy.quietEndHour)) {
        return out;
    }

    std::optional<QString> peerId;
    if (request) {
        const QString p = convoId.mid(4).trimmed();
        if (!p.isEmpty()) {
            peerId = p;
        }
    } else if (!room) {
        peerId = convoId;
    }
    const CategoryNotificationPresentation presentation
        = settings.resolveEffectiveNotificationPresentation(convoId, peerId);
    if (!presentation.enabled) {
        return out;
    }

    // Title.
    QString convoTitle = row ? row->title.trimmed() : QString();
    if (convoTitle.isEmpty()) {
        if (room) {
            convoTitle = texts.room;
        } else if (request) {
            const QString nickname = peerId ? lookups.requestNickname(*peerId).trimmed() : QString();
            convoTitle = nickname.isEmpty() ? texts.request : nickname;
        } else {
            const QString name = lookups.contactDisplayName(convoId, lookups.isSavedMessagesConvo(convoId)).trimmed();
            convoTitle = name.isEmpty() ? texts.genericContact : name;
        }
    }
    QString anonymousTitle = kProductName;
    if (room) {
        const QString roomTitle = row ? row->title.trimmed() : QString();
        anonymousTitle = roomTitle.isEmpty() ? texts.room : roomTitle;
    }
    QString title = convoTitle;
    std::optional<QString> roomSender;
    if (room) {
        const auto sender = lookups.roomSenderProfileId(convoId, senderDev, senderPid);
        if (sender && !sender->trimmed().isEmpty()) {
            QString name = lookups.contactDisplayName(*sender, false).trimmed();
            if (name.isEmpty()) {
                name = lookups.roomMemberDisplayName(convoId, *sender).trimmed();
            }
            if (!name.isEmpty()) {
                title = name;
                roomSender = sender->trimmed();
            }
        }
    }

    // Body.
    QString body = texts.newMessage;
    if (presentation.showText && message.text && !message.text->trimmed().isEmpty()) {
        body = notificationPlainPreview(*message.text);
        if (body.size() > kBodyPreviewChars) {
            body = body.left(kBodyPreviewChars) + QStringLiteral("...");
        }
    }
    if (!presentation.showSender) {
        title = anonymousTitle;
    }
    if (!presentation.showText) {
        body = texts.newMessage;
    }

    // Switches.
    const bool backgroundCard = settings.readBackgroundNotificationCardEnabled();
    const bool active = _activeConvo && _activeConvo->trimmed() == convoId;
    bool sound = false;
    if (policy.sound) {
        sound = active ? settings.readNotifBoolCompat(true, notifKey(kInappChatSound), notifKey(kInappChatSoundLegacy))
                       : settings.readNotifBoolCompat(true, notifKey(kInappSound), notifKey(kInappSoundLegacy));
    }
    const bool vibrate = policy.vibration
        && settings.readNotifBoolCompat(true, notifKey(kInappVibrate), notifKey(kInappVibrateLegacy));
    const QString assetPath = settings.resolveNotificationSoundAssetPath(active);

    bool pushSuppressed = false;
    if (!_foreground && !eventId.isEmpty()) {
        const int64_t wokeAt = lookups.pushWokeAtMs(eventId);
        pushSuppressed = wokeAt > 0 && nowMs - wokeAt >= 0 && nowMs - wokeAt < kPushWakeWindowMs;
    }

    bool wantBanner = false;
    bool wantCue = false;
    bool wantSystem = false;
    if (_foreground) {
        if (_desktopHosted) {
            wantBanner = true;
        } else if (!active) {
            wantBanner = true;
            wantCue = sound || vibrate;
        }
    } else if (backgroundCard && !pushSuppressed) {
        (_desktopHosted ? wantBanner : wantSystem) = true;
    }
    if (!wantBanner && !wantCue && !wantSystem) {
        return out;
    }

    if (nowMs - _lastAnyNotifiedAtMs < kAnyConvoSpacingMs
        || nowMs - _lastNotifiedAtMs.value(convoId, 0) < kSameConvoSpacingMs) {
        return out;
    }
    _lastAnyNotifiedAtMs = nowMs;
    _lastNotifiedAtMs[convoId] = nowMs;

    const std::optional<QString> avatar = (wantBanner || wantSystem)
        ? _resolveNotificationAvatarPath(lookups, convoId, roomSender, presentation.showSender)
        : std::nullopt;

    const bool backlog = (_foregroundSinceMs > 0 && nowMs - _foregroundSinceMs < kBacklogSinceForegroundMs)
        || (createdAt >= 1 && nowMs - createdAt > kBacklogMessageAgeMs);
    const int64_t ageMs = nowMs - createdAt;

    if (wantBanner) {
        if (!backlog) {
            out.banner = ChatNotifEvent{convoId, title, body, avatar,
                inAppBannerAvatarSeed(convoId, peerId, roomSender, presentation.showSender)};
        } else {
            out.events.push_back({QStringLiteral("suppress_backlog_banner"),
                {{QStringLiteral("convo"), convoPfx},
                    {QStringLiteral("since_fg_ms"),
                        QVariant::fromValue<qint64>(_foregroundSinceMs > 0 ? nowMs - _foregroundSinceMs : -1)},
                    {QStringLiteral("msg_age_ms"), QVariant::fromValue<qint64>(ageMs)}}});
        }
    }
    if (wantCue) {
        if (!backlog) {
            out.cue = NotificationCue{sound, assetPath, vibrate};
        } else {
            out.events.push_back({QStringLiteral("suppress_backlog_cue"),
                {{QStringLiteral("convo"), convoPfx},
                    {QStringLiteral("msg_age_ms"), QVariant::fromValue<qint64>(ageMs)}}});
        }
    }
    if (wantSystem) {
        out.system = SystemNotificationRequest{convoId, title, body, avatar, sound, vibrate};
    }
    return out;
}

} // namespace quorvell
