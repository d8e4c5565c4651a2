#include "notifications/push_registration.h"

#include "notifications/notification_settings.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/preferences_store.h"

#include <QDateTime>

#include <algorithm>
#include <map>
#include <set>

namespace quorvell {

namespace {

int privacyOf(const CategoryNotificationPresentation& p)
{
    return p.showText ? 2 : (p.showSender ? 1 : 0);
}

// The id between a key's prefix and suffix, trimmed; empty when the key has
// another shape.
QString idBetween(const QString& key, QLatin1String prefix, QLatin1String suffix)
{
    if (!key.startsWith(prefix) || !key.endsWith(suffix) || key.size() < prefix.size() + suffix.size()) {
        return {};
    }
    return key.mid(prefix.size(), key.size() - prefix.size() - suffix.size()).trimmed();
}

} // namespace

QString buildPushPolicySnapshotB64(
    PreferencesStore& prefs, const QStringList& mutedNowConvoIds, int timezoneOffsetMinutes)
{
    using namespace notif_keys;
    NotificationSettings settings(prefs);
    const auto k = [](const char* name) { return QString::fromLatin1(name); };
    const bool all = settings.readNotifBoolCompat(true, k(kAllAccounts), k(kAllAccountsLegacy));
    const bool privateChats = settings.readNotifBoolCompat(true, k(kPrivateChats), k(kPrivateChatsLegacy));
    const bool groups = settings.readNotifBoolCompat(true, k(kGroups), k(kGroupsLegacy));
    const bool card = settings.readBackgroundNotificationCardEnabled();
    const CategoryNotificationPresentation direct = settings.loadCategoryNotificationPresentation(false);
    const CategoryNotificationPresentation room = settings.loadCategoryNotificationPresentation(true);
    const bool calls = prefs.getBool(QStringLiteral("incoming_calls_enabled_v1")).value_or(true);

    std::set<QString> muted(mutedNowConvoIds.cbegin(), mutedNowConvoIds.cend());
    std::map<QString, int> convoOverrides;
    std::map<QString, int> contactOverrides;
    std::set<QString> callsDisabled;
    std::map<QString, std::pair<bool, std::pair<int64_t, int64_t>>> quiet;
    QStringList keys = prefs.keys();
    keys.sort();
    const QLatin1String chat("chat_notif_v1_");
    for (const QString& key : keys) {
        if (key.startsWith(chat)) {
            QString id;
            if (!(id = idBetween(key, chat, QLatin1String("_privacy_level"))).isEmpty()) {
                if (const auto v = prefs.getInt(key)) {
                    convoOverrides[id] = normalizeNotificationPrivacyLevel(*v);
                }
            } else if (!(id = idBetween(key, chat, QLatin1String("_enabled"))).isEmpty()) {
                if (prefs.getBool(key) == false) {
                    muted.insert(id);
                }
            } else if (!(id = idBetween(key, chat, QLatin1String("_quiet_hours"))).isEmpty()) {
                if (const auto v = prefs.getBool(key)) {
                    quiet[id].first = *v;
                }
            }
            continue;
        }
        if (key.startsWith(QLatin1String(kContactPrivacyPrefix))) {
            const QString id = key.mid(31).trimmed();
            const auto v = prefs.getInt(key);
            if (!id.isEmpty() && v) {
                contactOverrides[id] = normalizeNotificationPrivacyLevel(*v);
            }
        } else if (key.startsWith(QLatin1String("contact_call_allowed_v1_"))) {
            const QString id = key.mid(24).trimmed();
            if (!id.isEmpty() && prefs.getBool(key) == false) {
                callsDisabled.insert(id);
            }
        }
    }

    Json o = Json::object();
    o["v"] = 2;
    o["notifications_enabled"] = all;
    o["direct_messages_enabled"] = all && privateChats && direct.enabled;
    o["group_messages_enabled"] = all && groups && room.enabled;
    o["incoming_calls_enabled"] = all && calls;
    o["message_visual_alerts_enabled"] = card;
    o["direct_message_privacy"] = privacyOf(direct);
    o["group_message_privacy"] = privacyOf(room);
    o["timezone_offset_minutes"] = std::clamp(timezoneOffsetMinutes, -1440, 1440);
    if (!muted.empty()) {
        Json list = Json::array();
        for (const QString& id : muted) {
            list.push_back(id.toStdString());
        }
        o["muted_conversations"] = list;
    }
    const auto levels = [](const std::map<QString, int>& m) {
        Json obj = Json::object();
        for (const auto& [id, level] : m) {
            obj[id.toStdString()] = level;
        }
        return obj;
    };
    if (!convoOverrides.empty()) {
        o["convo_privacy_overrides"] = levels(convoOverrides);
    }
    if (!contactOverrides.empty()) {
        o["contact_privacy_overrides"] = levels(contactOverrides);
    }
    if (!callsDisabled.empty()) {
        Json list = Json::array();
        for (const QString& id : callsDisabled) {
            list.push_back(id.toStdString());
        }
        o["contact_calls_disabled"] = list;
    }
    Json quietHours = Json::object();
    for (const auto& [id, entry] : quiet) {
        if (!entry.first) {
            continue;
        }
        const ChatNotificationPolicy policy = settings.loadChatNotificationPolicy(id);
        Json hours = Json::object();
        hours["start_hour"] = policy.quietStartHour;
        hours["end_hour"] = policy.quietEndHour;
        quietHours[id.toStdString()] = hours;
    }
    if (!quietHours.empty()) {
        o["convo_quiet_hours"] = quietHours;
    }
    return QString::fromLatin1(b64Encode(QByteArray::fromStdString(o.dump())));
}

QString pushDiagnosticsIsoLabel(int64_t ms)
{
    if (ms < 1) {
        return QStringLiteral("never");
    }
    return QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODate);
}

QStringList PushRegistrationDiagnostics::technicalLines() const
{
    const auto flag = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    QStringList lines{
        QStringLiteral("Push status: ") + statusCode(),
        QStringLiteral("Push platform: unknown"),
        QStringLiteral("Push firebase ready: false"),
        QStringLiteral("Push native diagnostics available: false"),
        QStringLiteral("Push current token present: false"),
        QStringLiteral("Push runtime token present: ") + flag(runtimeTokenPresent),
        QStringLiteral("Push last synced token present: ") + flag(lastRegisteredTokenPresent),
        QStringLiteral("Push sync in flight: ") + flag(syncInFlight),
        QStringLiteral("Push firebase init at: never"),
        QStringLiteral("Push permission checked at: never"),
        QStringLiteral("Push token fetched at: never"),
        QStringLiteral("Push last sync attempt: ") + pushDiagnosticsIsoLabel(lastAttemptMs),
        QStringLiteral("Push last sync success: ") + pushDiagnosticsIsoLabel(lastSuccessMs),
    };
    if (lastError && !lastError->trimmed().isEmpty()) {
        lines << QStringLiteral("Push last sync error: ") + lastError->trimmed();
    }
    return lines;
}

} // namespace quorvell
