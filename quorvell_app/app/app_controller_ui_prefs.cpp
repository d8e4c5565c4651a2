// The interface settings the controller keeps for the settings screens:
// setters write through the preferences and raise the change notification.

#include "app/app_controller.h"

#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/screen_privacy.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"

namespace quorvell {

void AppController::_loadPowerSettings(PreferencesStore& prefs)
{
    _settings.bubbleGlassEnabled = prefs.getBool(QStringLiteral("power_bubble_glass_enabled_v1")).value_or(true);
    _settings.frostedPanelsEnabled = prefs.getBool(QStringLiteral("power_frosted_panels_enabled_v1")).value_or(true);
    _settings.translucentCardsEnabled = prefs.getBool(QStringLiteral("translucent_cards_enabled_v1")).value_or(true);
    _panelPrefs.setFrostedEnabled(_settings.frostedPanelsEnabled);
    _panelPrefs.setTranslucentCards(_settings.translucentCardsEnabled);
}

QCoro::Task<void> AppController::setDarkMode(bool enabled)
{
    PreferencesStore& prefs = _preferences();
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

QCoro::Task<void> AppController::setAppThemePresetId(QString id)
{
    id = id.trimmed();
    if (!_presets.isValidAppThemePresetId(id)) {
        co_return;
    }
    PreferencesStore& prefs = _preferences();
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

QCoro::Task<void> AppController::setChatBubbleStylePresetId(QString id)
{
    id = _presets.normalizeChatBubbleStylePresetId(id);
    if (!_presets.isValidChatBubbleStylePresetId(id)) {
        co_return;
    }
    PreferencesStore& prefs = _preferences();
    _settings.chatBubbleStylePresetId = id;
    _settings.bubbleColorIsManual = true;
    prefs.setString(QStringLiteral("chat_bubble_style_preset_id_v1"), id);
    prefs.setBool(QStringLiteral("bubble_color_is_manual_v1"), true);
    _raiseChange(kSettingsChange, QStringLiteral("chat_bubble_style_preset_id_v1"));
    _raiseChange(kSettingsChange, QStringLiteral("bubble_color_is_manual_v1"));
}

QCoro::Task<void> AppController::setNicknameStylePresetId(QString id)
{
    id = id.trimmed();
    if (!isValidNicknameStylePresetId(id)) {
        co_return;
    }
    _settings.nicknameStylePresetId = id;
    _preferences().setString(QStringLiteral("nickname_style_preset_id_v1"), id);
    _raiseChange(kSettingsChange, QStringLiteral("nickname_style_preset_id_v1"));
}

QCoro::Task<void> AppController::setIndicatorColorPresetId(QString id)
{
    id = id.trimmed();
    if (!isValidIndicatorColorPresetId(id) || id == _settings.indicatorColorPresetId) {
        co_return;
    }
    _settings.indicatorColorPresetId = id;
    _preferences().setString(QStringLiteral("indicator_color_preset_id_v1"), id);
    _raiseChange(kSettingsChange, QStringLiteral("indicator_color_preset_id_v1"));
}

QCoro::Task<void> AppController::setDefaultChatWallpaperId(QString id)
{
    id = normalizeChatWallpaperId(id);
    // "global" is a conversation's choice meaning "the default": it cannot
    // itself be the default.
    if (!_presets.isValidChatWallpaperId(id) || id == u"global") {
        co_return;
    }
    _settings.defaultChatWallpaperId = id;
    _preferences().setString(QStringLiteral("default_chat_wallpaper_v1"), id);
    _raiseChange(kSettingsChange, QStringLiteral("default_chat_wallpaper_v1"));
}

QCoro::Task<void> AppController::setChatWallpaperConduct(bool on)
{
    if (on == _settings.chatWallpaperConduct) {
        co_return;
    }
    _settings.chatWallpaperConduct = on;
    _preferences().setBool(QStringLiteral("chat_wallpaper_conduct_v1"), on);
    _raiseChange(kSettingsChange, QStringLiteral("chat_wallpaper_conduct_v1"));
}

QCoro::Task<void> AppController::setChatWallpaperAnimMode(ChatWallpaperAnimMode mode)
{
    if (mode == _settings.chatWallpaperAnimMode) {
        co_return;
    }
    _settings.chatWallpaperAnimMode = mode;
    _preferences().setString(QStringLiteral("chat_wallpaper_anim_mode_v1"), toText(mode));
    _raiseChange(kSettingsChange, QStringLiteral("chat_wallpaper_anim_mode_v1"));
}

QCoro::Task<void> AppController::setPeerCosmeticAnimEnabled(bool on)
{
    if (on == _settings.peerCosmeticAnimEnabled) {
        co_return;
    }
    _settings.peerCosmeticAnimEnabled = on;
    _preferences().setBool(QStringLiteral("peer_cosmetic_anim_enabled_v1"), on);
    _raiseChange(kSettingsChange, QStringLiteral("peer_cosmetic_anim_enabled_v1"));
}

QCoro::Task<void> AppController::setBubbleGlassEnabled(bool on)
{
    if (on == _settings.bubbleGlassEnabled) {
        co_return;
    }
    _settings.bubbleGlassEnabled = on;
    _raiseChange(kSettingsChange, QStringLiteral("power_bubble_glass_enabled_v1"));
    _preferences().setBool(QStringLiteral("power_bubble_glass_enabled_v1"), on);
}

QCoro::Task<void> AppController::setFrostedPanelsEnabled(bool on)
{
    if (on == _settings.frostedPanelsEnabled) {
        co_return;
    }
    _settings.frostedPanelsEnabled = on;
    _panelPrefs.setFrostedEnabled(on);
    _raiseChange(kSettingsChange, QStringLiteral("power_frosted_panels_enabled_v1"));
    _preferences().setBool(QStringLiteral("power_frosted_panels_enabled_v1"), on);
}

QCoro::Task<bool> AppController::setScreenPrivacy(bool enabled)
{
    QPointer<AppController> self(this);
    const bool applied = co_await ScreenPrivacy::apply(_ctx, enabled);
    if (!self) {
        co_return false;
    }
    if (enabled && !applied) {
        co_return false;
    }
    _settings.screenPrivacy = enabled;
    _preferences().setBool(QStringLiteral("screen_privacy_v1"), enabled);
    _raiseChange(kSettingsChange, QStringLiteral("screen_privacy_v1"));
    co_return true;
}

QCoro::Task<void> AppController::triggerUiHaptic()
{
    // Desktop pointers have no haptic engine: the setting is kept for the
    // devices that do, and nothing is requested here.
    co_return;
}

QCoro::Task<void> AppController::localValueSet(QString key, QString value)
{
    if (!_db) {
        co_return;
    }
    try {
        if (value.isEmpty()) {
            co_await _db->kv().localKvDelete(key);
        } else {
            co_await _db->kv().localKvSet(key, value);
        }
    } catch (...) {
    }
}

QCoro::Task<std::optional<QString>> AppController::localValueGet(QString key)
{
    if (!_db) {
        co_return std::nullopt;
    }
    try {
        auto value = co_await _db->kv().localKvGet(key);
        co_return value;
    } catch (...) {
    }
    co_return std::nullopt;
}

} // namespace quorvell
