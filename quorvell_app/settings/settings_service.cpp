// The interface settings kept for the settings screens: loaded at start-up,
// each setter writes through the preferences and raises its change.

#include "settings/settings_service.h"
#include "settings/settings_host.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"

#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

namespace quorvell {

namespace {

QString prefText(PreferencesStore& prefs, const char* key, const QString& fallback = QString())
{
    return prefs.getString(QString::fromLatin1(key)).value_or(fallback);
}

std::optional<QString> prefOptText(PreferencesStore& prefs, const char* key)
{
    return prefs.getString(QString::fromLatin1(key));
}

bool prefFlag(PreferencesStore& prefs, const char* key, bool fallback)
{
    return prefs.getBool(QString::fromLatin1(key)).value_or(fallback);
}

int64_t prefInteger(PreferencesStore& prefs, const char* key, int64_t fallback)
{
    return prefs.getInt(QString::fromLatin1(key)).value_or(fallback);
}

std::optional<QString> trimmedOrNone(const std::optional<QString>& value)
{
    if (!value || value->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return value->trimmed();
}

// The system's light or dark look, from the window colour of the palette;
// the fallback without a graphical application.
bool platformIsDark(bool fallback)
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return fallback;
    }
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128;
}

} // namespace

QHash<QString, QString> SettingsState::defaultPrivacyAudience()
{
    const QString contacts = QStringLiteral("contacts");
    const QString everyone = QStringLiteral("everyone");
    return {{QStringLiteral("last_seen"), contacts}, {QStringLiteral("photo"), contacts},
        {QStringLiteral("forwards"), contacts}, {QStringLiteral("calls"), contacts},
        {QStringLiteral("voice_messages"), everyone}, {QStringLiteral("messages"), everyone}};
}

QHash<QString, QString> parsePrivacyAudienceMap(const std::optional<QString>& json)
{
    QHash<QString, QString> out = SettingsState::defaultPrivacyAudience();
    if (!json) {
        return out;
    }
    const auto maybe = parseJsonObject(json->toUtf8());
    if (!maybe) {
        return out;
    }
    const Json& parsed = *maybe;
    static const QStringList audiences
        = {QStringLiteral("everyone"), QStringLiteral("contacts"), QStringLiteral("nobody")};
    for (auto it = out.begin(); it != out.end(); ++it) {
        const auto entry = parsed.find(it.key().toStdString());
        if (entry != parsed.end() && entry->is_string()) {
            const QString value = QString::fromStdString(entry->get<std::string>()).trimmed();
            if (audiences.contains(value)) {
                it.value() = value;
            }
        }
    }
    return out;
}

SettingsService::SettingsService(RuntimeContext& ctx, SettingsHost& host)
    : _ctx(ctx)
    , _host(host)
{
}

void SettingsService::_raiseChange(const char* what, const QString& id)
{
    if (_host.settingsChangesClosed()) {
        return;
    }
    _ctx.changes().add(QString::fromLatin1(what), id);
}

void SettingsService::_loadInterfaceSettings(PreferencesStore& prefs)
{
    SettingsState& s = _settings;
    s.blockUnverified = prefFlag(prefs, "block_unverified_v1", false);
    s.screenPrivacy = prefFlag(prefs, "screen_privacy_v1", false);
    s.hideAddressInCalls = prefFlag(prefs, "hide_address_in_calls_v1", false);
    {
        auto apply
            = [](SettingsHost& host, bool on) -> QCoro::Task<void> { co_await host.settingsApplyScreenPrivacy(on); };
        detach(apply(_host, s.screenPrivacy), &_ctx.diag(), "screen_privacy_apply");
    }
    if (auto cellular = trimmedOrNone(prefOptText(prefs, "auto_download_cellular_v1"))) {
        s.cellularAutoDownload = *cellular;
    }
    const int64_t keep = prefInteger(prefs, "keep_media_days_v1", 0);
    s.keepMediaDays = (keep == 0 || keep == 7 || keep == 30) ? keep : 0;
    s.darkMode = prefFlag(prefs, "dark_mode_v1", true);
    s.followSystemTheme = prefFlag(prefs, "follow_system_theme_v1", false);
    if (s.followSystemTheme) {
        s.darkMode = platformIsDark(s.darkMode);
    }
    s.appLocalePreference = _normalizeAppLocalePreference(prefText(prefs, "app_locale_v1"));

    s.shareNicknameInQr = prefFlag(prefs, "share_nickname_in_qr_v1", false);
    s.safeBackupAutoEnabled = prefFlag(prefs, "safe_backup_auto_enabled_v1", false);
    s.safeBackupAutoServerEnabled = prefFlag(prefs, "safe_backup_auto_server_enabled_v1", true);
    s.safeBackupAutoDeviceEnabled = prefFlag(prefs, "safe_backup_auto_device_enabled_v1", true);
    s.safeBackupIncludeMedia = prefFlag(prefs, "safe_backup_include_media_v1", false);
    s.safeBackupAutoIntervalMin
        = std::clamp<int64_t>(prefInteger(prefs, "safe_backup_auto_interval_min_v1", 1440), 5, 10080);
    s.discoverableByNickname = prefFlag(prefs, "discoverable_by_nickname_v1", false);
    s.allowNicknameLookup = prefFlag(prefs, "allow_nickname_lookup_v1", true);
    s.contactSyncEnabled = prefFlag(prefs, "settings_privacy_sync_contacts_v1", true);
    s.privacyArchiveUnknownChats = prefFlag(prefs, "settings_privacy_archive_unknown_v1", false);
    s.privacyDeleteAccountMonths
        = std::clamp<int64_t>(prefInteger(prefs, "settings_privacy_delete_account_months_v1", 24), 1, 24);
    const auto audience = prefOptText(prefs, "settings_privacy_audience_map_v1");
    s.privacyAudience = parsePrivacyAudienceMap(audience);
    s.privacyAudienceChosenHere = prefs.containsKey(QStringLiteral("settings_privacy_audience_map_v1"));

    s.callsEnabled = prefFlag(prefs, "calls_enabled_v1", true);
    s.incomingCallsEnabled = prefFlag(prefs, "incoming_calls_enabled_v1", true);
    s.incomingScreenShareEnabled = prefFlag(prefs, "incoming_screenshare_enabled_v1", true);

    s.defaultChatWallpaperId = themeStandardChatWallpaperId();
    if (prefs.containsKey(QStringLiteral("default_chat_wallpaper_v1"))) {
        const QString id
            = normalizeChatWallpaperId(prefText(prefs, "default_chat_wallpaper_v1", QStringLiteral("default")));
        if (_presets.isValidChatWallpaperId(id) && id != u"global") {
            s.defaultChatWallpaperId = id;
        }
    }
    s.chatWallpaperConduct = prefFlag(prefs, "chat_wallpaper_conduct_v1", false);
    s.chatWallpaperAnimMode = parseChatWallpaperAnimMode(prefText(prefs, "chat_wallpaper_anim_mode_v1"));
    s.peerCosmeticAnimEnabled = prefFlag(prefs, "peer_cosmetic_anim_enabled_v1", true);
    _loadPowerSettings(prefs);

    const QString theme = prefText(prefs, "app_theme_preset_id_v1", QStringLiteral("graphite"));
    s.appThemePresetId = _presets.isValidAppThemePresetId(theme) ? theme : QStringLiteral("graphite");
    const QString bubble = _presets.normalizeChatBubbleStylePresetId(
        prefText(prefs, "chat_bubble_style_preset_id_v1", QStringLiteral("nebula")));
    s.chatBubbleStylePresetId = _presets.isValidChatBubbleStylePresetId(bubble) ? bubble : QStringLiteral("nebula");
    s.bubbleColorIsManual = prefFlag(prefs, "bubble_color_is_manual_v1", false);
    const QString nickname = prefText(prefs, "nickname_style_preset_id_v1", QStringLiteral("accent"));
    s.nicknameStylePresetId = isValidNicknameStylePresetId(nickname) ? nickname : QStringLiteral("accent");
    const QString indicator = prefText(prefs, "indicator_color_preset_id_v1", QStringLiteral("blue"));
    s.indicatorColorPresetId = isValidIndicatorColorPresetId(indicator) ? indicator : QStringLiteral("blue");

    s.personalConvoIds.clear();
    for (const QString& id : prefs.getStringList(QStringLiteral("personal_convo_ids_v1")).value_or(QStringList())) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) {
            s.personalConvoIds.insert(trimmed);
        }
    }
}

void SettingsService::_loadPowerSettings(PreferencesStore& prefs)
{
    _settings.bubbleGlassEnabled = prefs.getBool(QStringLiteral("power_bubble_glass_enabled_v1")).value_or(true);
    _settings.frostedPanelsEnabled = prefs.getBool(QStringLiteral("power_frosted_panels_enabled_v1")).value_or(true);
    _settings.translucentCardsEnabled = prefs.getBool(QStringLiteral("translucent_cards_enabled_v1")).value_or(true);
    _panelPrefs.setFrostedEnabled(_settings.frostedPanelsEnabled);
    _panelPrefs.setTranslucentCards(_settings.translucentCardsEnabled);
}

QCoro::Task<void> SettingsService::setDarkMode(bool enabled)
{
    PreferencesStore& prefs = _host.settingsPreferences();
    _settings.darkMode = enabled;
    const bool wallpaperChosen = prefs.containsKey(QStringLiteral("default_chat_wallpaper_v1"));
    prefs.setBool(QStringLiteral("dark_mode_v1"), enabled);
    if (!wallpaperChosen) {
        _settings.defaultChatWallpaperId = themeStandardChatWallpaperId();
    }
    _raiseChange(kSettingsChange, QStringLiteral("dark_mode_v1"));
    _raiseChange(kSettingsChange, QStringLiteral("default_chat_wallpaper_v1"));
    co_return;
}

QCoro::Task<void> SettingsService::setAppThemePresetId(QString id)
{
    id = id.trimmed();
    if (!_presets.isValidAppThemePresetId(id)) {
        co_return;
    }
    PreferencesStore& prefs = _host.settingsPreferences();
    _settings.appThemePresetId = id;
    prefs.setString(QStringLiteral("app_theme_preset_id_v1"), id);
    _settings.bubbleColorIsManual = false;
    prefs.setBool(QStringLiteral("bubble_color_is_manual_v1"), false);
    if (_presets.isValidChatBubbleStylePresetId(id)) {
        _settings.chatBubbleStylePresetId = id;
        prefs.setString(QStringLiteral("chat_bubble_style_preset_id_v1"), id);
    }
    _raiseChange(kSettingsChange, QStringLiteral("app_theme_preset_id_v1"));
    _raiseChange(kSettingsChange, QStringLiteral("bubble_color_is_manual_v1"));
    _raiseChange(kSettingsChange, QStringLiteral("chat_bubble_style_preset_id_v1"));
}

QCoro::Task<void> SettingsService::setChatBubbleStylePresetId(QString id)
{
    id = _presets.normalizeChatBubbleStylePresetId(id);
    if (!_presets.isValidChatBubbleStylePresetId(id)) {
        co_return;
    }
    PreferencesStore& prefs = _host.settingsPreferences();
    _settings.chatBubbleStylePresetId = id;
    _settings.bubbleColorIsManual = true;
    prefs.setString(QStringLiteral("chat_bubble_style_preset_id_v1"), id);
    prefs.setBool(QStringLiteral("bubble_color_is_manual_v1"), true);
    _raiseChange(kSettingsChange, QStringLiteral("chat_bubble_style_preset_id_v1"));
    _raiseChange(kSettingsChange, QStringLiteral("bubble_color_is_manual_v1"));
}

QCoro::Task<void> SettingsService::setNicknameStylePresetId(QString id)
{
    id = id.trimmed();
    if (!isValidNicknameStylePresetId(id)) {
        co_return;
    }
    _settings.nicknameStylePresetId = id;
    _host.settingsPreferences().setString(QStringLiteral("nickname_style_preset_id_v1"), id);
    _raiseChange(kSettingsChange, QStringLiteral("nickname_style_preset_id_v1"));
}

QCoro::Task<void> SettingsService::setIndicatorColorPresetId(QString id)
{
    id = id.trimmed();
    if (!isValidIndicatorColorPresetId(id) || id == _settings.indicatorColorPresetId) {
        co_return;
    }
    _settings.indicatorColorPresetId = id;
    _host.settingsPreferences().setString(QStringLiteral("indicator_color_preset_id_v1"), id);
    _raiseChange(kSettingsChange, QStringLiteral("indicator_color_preset_id_v1"));
}

QCoro::Task<void> SettingsService::setDefaultChatWallpaperId(QString id)
{
    id = normalizeChatWallpaperId(id);
    // "global" is a conversation's choice meaning "the default": it cannot
    // itself be the default.
    if (!_presets.isValidChatWallpaperId(id) || id == u"global") {
        co_return;
    }
    _settings.defaultChatWallpaperId = id;
    _host.settingsPreferences().setString(QStringLiteral("default_chat_wallpaper_v1"), id);
    _raiseChange(kSettingsChange, QStringLiteral("default_chat_wallpaper_v1"));
}

QCoro::Task<void> SettingsService::setChatWallpaperConduct(bool on)
{
    if (on == _settings.chatWallpaperConduct) {
        co_return;
    }
    _settings.chatWallpaperConduct = on;
    _host.settingsPreferences().setBool(QStringLiteral("chat_wallpaper_conduct_v1"), on);
    _raiseChange(kSettingsChange, QStringLiteral("chat_wallpaper_conduct_v1"));
}

QCoro::Task<void> SettingsService::setChatWallpaperAnimMode(ChatWallpaperAnimMode mode)
{
    if (mode == _settings.chatWallpaperAnimMode) {
        co_return;
    }
    _settings.chatWallpaperAnimMode = mode;
    _host.settingsPreferences().setString(QStringLiteral("chat_wallpaper_anim_mode_v1"), toText(mode));
    _raiseChange(kSettingsChange, QStringLiteral("chat_wallpaper_anim_mode_v1"));
}

QCoro::Task<void> SettingsService::setPeerCosmeticAnimEnabled(bool on)
{
    if (on == _settings.peerCosmeticAnimEnabled) {
        co_return;
    }
    _settings.peerCosmeticAnimEnabled = on;
    _host.settingsPreferences().setBool(QStringLiteral("peer_cosmetic_anim_enabled_v1"), on);
    _raiseChange(kSettingsChange, QStringLiteral("peer_cosmetic_anim_enabled_v1"));
}

QCoro::Task<void> SettingsService::setBubbleGlassEnabled(bool on)
{
    if (on == _settings.bubbleGlassEnabled) {
        co_return;
    }
    _settings.bubbleGlassEnabled = on;
    _raiseChange(kSettingsChange, QStringLiteral("power_bubble_glass_enabled_v1"));
    _host.settingsPreferences().setBool(QStringLiteral("power_bubble_glass_enabled_v1"), on);
}

QCoro::Task<void> SettingsService::setFrostedPanelsEnabled(bool on)
{
    if (on == _settings.frostedPanelsEnabled) {
        co_return;
    }
    _settings.frostedPanelsEnabled = on;
    _panelPrefs.setFrostedEnabled(on);
    _raiseChange(kSettingsChange, QStringLiteral("power_frosted_panels_enabled_v1"));
    _host.settingsPreferences().setBool(QStringLiteral("power_frosted_panels_enabled_v1"), on);
}

QCoro::Task<bool> SettingsService::setScreenPrivacy(bool enabled)
{
    auto alive = _lifetime.token();
    const bool applied = co_await _host.settingsApplyScreenPrivacy(enabled);
    if (!alive) {
        co_return false;
    }
    if (enabled && !applied) {
        co_return false;
    }
    _settings.screenPrivacy = enabled;
    _host.settingsPreferences().setBool(QStringLiteral("screen_privacy_v1"), enabled);
    _raiseChange(kSettingsChange, QStringLiteral("screen_privacy_v1"));
    co_return true;
}

QCoro::Task<void> SettingsService::triggerUiHaptic()
{
    // Desktop pointers have no haptic engine: the setting is kept for the
    // devices that do, and nothing is requested here.
    co_return;
}

QCoro::Task<void> SettingsService::localValueSet(QString key, QString value)
{
    AppDb* db = _host.settingsStore();
    if (!db) {
        co_return;
    }
    try {
        if (value.isEmpty()) {
            co_await db->kv().localKvDelete(key);
        } else {
            co_await db->kv().localKvSet(key, value);
        }
    } catch (...) {
    }
}

QCoro::Task<std::optional<QString>> SettingsService::localValueGet(QString key)
{
    AppDb* db = _host.settingsStore();
    if (!db) {
        co_return std::nullopt;
    }
    try {
        auto value = co_await db->kv().localKvGet(key);
        co_return value;
    } catch (...) {
    }
    co_return std::nullopt;
}

} // namespace quorvell
