#include "notifications/notification_settings.h"

#include "core/preferences_store.h"

#include <algorithm>

namespace quorvell {

namespace {

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

QString chatKey(const QString& convoId, const char* field)
{
    return key(notif_keys::kChatPrefix) + convoId.trimmed() + QLatin1Char('_') + QLatin1String(field);
}

bool isRoomConvo(const QString& convoId)
{
    return convoId.trimmed().startsWith(QLatin1String("group:"));
}

} // namespace

int normalizeNotificationPrivacyLevel(int64_t level)
{
    if (level < 1) {
        return 0;
    }
    return level == 1 ? 1 : 2;
}

bool NotificationSettings::readNotifBoolCompat(bool defaultValue, const QString& k, const QString& legacyKey) const
{
    if (const auto v = _prefs.getBool(k)) {
        return *v;
    }
    if (const auto legacy = _prefs.getBool(legacyKey)) {
        _prefs.setBool(k, *legacy);
        return *legacy;
    }
    return defaultValue;
}

std::optional<QString> NotificationSettings::readNotifStringCompat(const QString& k, const QString& legacyKey) const
{
    const auto v = _prefs.getString(k);
    if (v && !v->trimmed().isEmpty()) {
        return v;
    }
    const auto legacy = _prefs.getString(legacyKey);
    if (legacy && !legacy->trimmed().isEmpty()) {
        _prefs.setString(k, *legacy);
        return legacy;
    }
    return v;
}

int NotificationSettings::readGlobalNotificationPrivacyLevel() const
{
    if (const auto v = _prefs.getInt(key(notif_keys::kPrivacyLevel))) {
        return normalizeNotificationPrivacyLevel(*v);
    }
    if (const auto legacy = _prefs.getInt(key(notif_keys::kPrivacyLevelLegacy))) {
        const int level = normalizeNotificationPrivacyLevel(*legacy);
        _prefs.setInt(key(notif_keys::kPrivacyLevel), level);
        return level;
    }
    const bool preview
        = readNotifBoolCompat(true, key(notif_keys::kInappPreview), key(notif_keys::kInappPreviewLegacy));
    return preview ? 2 : 1;
}

bool NotificationSettings::setGlobalNotificationPrivacyLevel(int64_t level)
{
    const int normalized = normalizeNotificationPrivacyLevel(level);
    const bool showSender = normalized >= 1;
    const bool showText = normalized == 2;
    bool ok = true;
    ok = _prefs.setInt(key(notif_keys::kPrivacyLevel), normalized) && ok;
    ok = _prefs.setInt(key(notif_keys::kPrivacyLevelLegacy), normalized) && ok;
    const std::pair<const char*, bool> flags[] = {
        {notif_keys::kInappPreview, showText},
        {notif_keys::kInappPreviewLegacy, showText},
        {notif_keys::kPrivateShowSender, showSender},
        {notif_keys::kPrivateShowSenderLegacy, showSender},
        {notif_keys::kPrivateShowText, showText},
        {notif_keys::kPrivateShowTextLegacy, showText},
        {notif_keys::kGroupsShowSender, showSender},
        {notif_keys::kGroupsShowSenderLegacy, showSender},
        {notif_keys::kGroupsShowText, showText},
        {notif_keys::kGroupsShowTextLegacy, showText},
    };
    for (const auto& [name, value] : flags) {
        ok = _prefs.setBool(key(name), value) && ok;
    }
    return ok;
}

CategoryNotificationPresentation NotificationSettings::loadCategoryNotificationPresentation(bool isRoom) const
{
    const int level = readGlobalNotificationPrivacyLevel();
    using namespace notif_keys;
    CategoryNotificationPresentation out;
    if (isRoom) {
        out.enabled = readNotifBoolCompat(true, key(kGroupsMessages), key(kGroupsMessagesLegacy));
        out.showText = readNotifBoolCompat(level == 2, key(kGroupsShowText), key(kGroupsShowTextLegacy));
        out.showSender = readNotifBoolCompat(level >= 1, key(kGroupsShowSender), key(kGroupsShowSenderLegacy));
    } else {
        out.enabled = readNotifBoolCompat(true, key(kPrivateMessages), key(kPrivateMessagesLegacy));
        out.showText = readNotifBoolCompat(level == 2, key(kPrivateShowText), key(kPrivateShowTextLegacy));
        out.showSender = readNotifBoolCompat(level >= 1, key(kPrivateShowSender), key(kPrivateShowSenderLegacy));
    }
    return out;
}

std::optional<int> NotificationSettings::readChatNotificationPrivacyOverride(const QString& convoId) const
{
    if (const auto level = _prefs.getInt(chatKey(convoId, "privacy_level"))) {
        return normalizeNotificationPrivacyLevel(*level);
    }
    if (const auto preview = _prefs.getBool(chatKey(convoId, "preview"))) {
        return *preview ? 2 : 1;
    }
    return std::nullopt;
}

std::optional<int> NotificationSettings::readContactNotificationPrivacyOverride(const QString& profileId) const
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        return std::nullopt;
    }
    if (const auto level = _prefs.getInt(key(notif_keys::kContactPrivacyPrefix) + id)) {
        return normalizeNotificationPrivacyLevel(*level);
    }
    return std::nullopt;
}

CategoryNotificationPresentation NotificationSettings::presentationFromPrivacyLevel(int level, bool enabled)
{
    return CategoryNotificationPresentation{enabled, level == 2, level >= 1};
}

CategoryNotificationPresentation NotificationSettings::resolveEffectiveNotificationPresentation(
    const QString& convoId, const std::optional<QString>& peerId) const
{
    const CategoryNotificationPresentation category = loadCategoryNotificationPresentation(isRoomConvo(convoId));
    std::optional<int> level = readChatNotificationPrivacyOverride(convoId);
    if (!level && peerId && !peerId->trimmed().isEmpty()) {
        level = readContactNotificationPrivacyOverride(*peerId);
    }
    // An override narrows or widens what is shown, never switches a disabled
    // category on.
    return level ? presentationFromPrivacyLevel(*level, category.enabled) : category;
}

bool NotificationSettings::setChatNotificationPrivacyOverride(const QString& convoId, std::optional<int64_t> level)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        return true;
    }
    bool ok = true;
    if (!level) {
        ok = _prefs.remove(chatKey(id, "privacy_level")) && ok;
        ok = _prefs.remove(chatKey(id, "preview")) && ok;
    } else {
        const int normalized = normalizeNotificationPrivacyLevel(*level);
        ok = _prefs.setInt(chatKey(id, "privacy_level"), normalized) && ok;
        ok = _prefs.setBool(chatKey(id, "preview"), normalized == 2) && ok;
    }
    if (!id.startsWith(QLatin1String("group:")) && !id.startsWith(QLatin1String("req:"))) {
        ok = _prefs.remove(key(notif_keys::kContactPrivacyPrefix) + id) && ok;
    }
    return ok;
}

std::optional<int> NotificationSettings::getChatNotificationPrivacyOverride(const QString& convoId) const
{
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        return std::nullopt;
    }
    if (const auto level = readChatNotificationPrivacyOverride(id)) {
        return level;
    }
    if (!id.startsWith(QLatin1String("group:")) && !id.startsWith(QLatin1String("req:"))) {
        return readContactNotificationPrivacyOverride(id);
    }
    return std::nullopt;
}

ChatNotificationPolicy NotificationSettings::loadChatNotificationPolicy(const QString& convoId) const
{
    ChatNotificationPolicy policy;
    policy.enabled = _prefs.getBool(chatKey(convoId, "enabled")).value_or(true);
    policy.sound = _prefs.getBool(chatKey(convoId, "sound")).value_or(true);
    policy.vibration = _prefs.getBool(chatKey(convoId, "vibration")).value_or(true);
    policy.quietHours = _prefs.getBool(chatKey(convoId, "quiet_hours")).value_or(false);
    const auto hour = [&](const char* field, int64_t fallback) {
        return static_cast<int>(std::clamp<int64_t>(_prefs.getInt(chatKey(convoId, field)).value_or(fallback), 0, 23));
    };
    policy.quietStartHour = hour("quiet_start_hour", 22);
    policy.quietEndHour = hour("quiet_end_hour", 8);
    return policy;
}

bool NotificationSettings::isConvoQuietNow(int localHour, bool quietHours, int startHour, int endHour)
{
    if (!quietHours) {
        return false;
    }
    if (startHour == endHour) {
        return true;
    }
    if (startHour < endHour) {
        return startHour <= localHour && localHour < endHour;
    }
    return localHour >= startHour || localHour < endHour;
}

bool NotificationSettings::readBackgroundNotificationCardEnabled() const
{
    using namespace notif_keys;
    if (const auto v = _prefs.getBool(key(kBackgroundCard))) {
        return *v;
    }
    if (const auto legacy = _prefs.getBool(key(kBackgroundCardLegacy))) {
        _prefs.setBool(key(kBackgroundCard), *legacy);
        return *legacy;
    }
    // The older popup switch carries its value forward: a user who turned
    // the popup off keeps background notifications off.
    for (const char* popup : {kInappPopup, kInappPopupLegacy}) {
        if (!_prefs.containsKey(key(popup))) {
            continue;
        }
        const bool value = _prefs.getBool(key(popup)).value_or(true);
        _prefs.setBool(key(kBackgroundCard), value);
        return value;
    }
    return true;
}

QString NotificationSettings::sanitizeSoundAssetName(const QString& soundId, const QString& fallback)
{
    QString out;
    for (const QChar c : soundId.trimmed()) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
            out.append(c);
        }
    }
    return out.isEmpty() ? fallback : out;
}

QString NotificationSettings::resolveNotificationSoundAssetPath(bool inChat) const
{
    using namespace notif_keys;
    const QString fallback = inChat ? QStringLiteral("keycap") : QStringLiteral("bubble_mail");
    const auto id = inChat ? readNotifStringCompat(key(kInappChatSoundAsset), key(kInappChatSoundAssetLegacy))
                           : readNotifStringCompat(key(kInappSoundAsset), key(kInappSoundAssetLegacy));
    const QString name = sanitizeSoundAssetName(id.value_or(QString()), fallback);
    return QStringLiteral("assets/app_ui/sounds/") + (inChat ? QStringLiteral("inchat") : QStringLiteral("noti"))
        + QLatin1Char('/') + name + QStringLiteral(".mp3");
}

} // namespace quorvell
