#pragma once

// The interface preferences and the interface language of an account's
// session. The setters write through the preferences and raise
// "settings:<preference key>" (the language "app_locale") on the runtime's
// change hub; the controller's facade forwards the interface's calls here.
// Lives on the interface thread.

#include "core/lifetime.h"
#include "session/session_service.h"
#include "settings/interface_presets.h"
#include "settings/panel_prefs.h"
#include "settings/settings_state.h"
#include "version/app_locale.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quorvell {

class AppLocalizations;
class PreferencesStore;
class RuntimeContext;
class SettingsHost;

class SettingsService final : public SessionService {
public:
    // "settings:<preference key>" for each stored setting a setter changed.
    static constexpr const char* kSettingsChange = "settings";
    // The change setAppLocalePreference raises.
    static constexpr const char* kLocaleChange = "app_locale";

    SettingsService(RuntimeContext& ctx, SettingsHost& host);
    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    const char* serviceName() const override { return "settings"; }

    // ---- Interface preferences (settings_service.cpp) ----

    const SettingsState& settings() const { return _settings; }
    // The fields the controller's families not yet moved load or read
    // themselves (the privacy audience of the background fetch, haptics,
    // the unverified-device block).
    SettingsState& mutableSettings() { return _settings; }
    QString appThemePresetId() const { return _settings.appThemePresetId; }
    QString chatBubbleStylePresetId() const { return _settings.chatBubbleStylePresetId; }
    QString indicatorColorPresetId() const { return _settings.indicatorColorPresetId; }
    QString defaultChatWallpaperId() const { return _settings.defaultChatWallpaperId; }
    QCoro::Task<void> setDarkMode(bool enabled);
    QCoro::Task<void> setAppThemePresetId(QString id);
    QCoro::Task<void> setChatBubbleStylePresetId(QString id);
    QCoro::Task<void> setNicknameStylePresetId(QString id);
    QCoro::Task<void> setIndicatorColorPresetId(QString id);
    QCoro::Task<void> setDefaultChatWallpaperId(QString id);
    QCoro::Task<void> setChatWallpaperConduct(bool on);
    QCoro::Task<void> setChatWallpaperAnimMode(ChatWallpaperAnimMode mode);
    QCoro::Task<void> setPeerCosmeticAnimEnabled(bool on);
    QCoro::Task<void> setBubbleGlassEnabled(bool on);
    QCoro::Task<void> setFrostedPanelsEnabled(bool on);
    // False when turning protection on failed; nothing changes then.
    QCoro::Task<bool> setScreenPrivacy(bool enabled);
    QCoro::Task<void> triggerUiHaptic();
    // A small text store over the store's key-value table; never fail.
    QCoro::Task<void> localValueSet(QString key, QString value);
    QCoro::Task<std::optional<QString>> localValueGet(QString key);
    // The preset catalogue of the appearance settings (the built-in one
    // until they replace it).
    void setInterfacePresetCatalog(const InterfacePresetCatalog& catalog) { _presets = catalog; }
    // The glass surfaces' switches the interface paints with, set from the
    // frosted-panel and translucent-card settings.
    const PanelPrefs& panelPrefs() const { return _panelPrefs; }

    // The stored settings into memory at start-up, each checked (an unknown
    // preset or wallpaper gives its default); applies the stored screen
    // privacy.
    void _loadInterfaceSettings(PreferencesStore& prefs);
    void _loadPowerSettings(PreferencesStore& prefs);

    // ---- Interface language (settings_service_locale.cpp) ----

    QCoro::Task<void> setAppLocalePreference(QString preference);
    // The locale of the interface and of the controller's own texts.
    AppLocale effectiveAppLocale() const;
    // The pinned locale, none while following the system.
    std::optional<AppLocale> appLocaleOverride() const;
    AppLocale resolveAppUiLocale(const QList<AppLocale>& preferred) const;
    // The platform's preferred locales (tests pin them).
    void setPlatformLocalesForTesting(QList<AppLocale> locales) { _platformLocales = std::move(locales); }

    static QString _normalizeAppLocalePreference(const QString& value);
    AppLocale _effectiveAppLocaleForStrings() const;
    QString _effectiveAppLocaleTagForStrings() const;
    bool _isRussianSystemEventLocale() const;
    QString _localizedText(const QString& en, const QString& ru, std::optional<QString> uk = std::nullopt,
        std::optional<QString> es = std::nullopt, std::optional<QString> pt = std::nullopt,
        std::optional<QString> ptBr = std::nullopt, std::optional<QString> fr = std::nullopt,
        std::optional<QString> de = std::nullopt) const;
    QList<AppLocale> _platformPreferredLocales() const;
    // The interface texts of the effective locale.
    std::unique_ptr<AppLocalizations> _appL10n() const;

private:
    void _raiseChange(const char* what, const QString& id = QString());

    RuntimeContext& _ctx;
    SettingsHost& _host;
    SettingsState _settings;
    PanelPrefs _panelPrefs;
    InterfacePresetCatalog _presets = InterfacePresetCatalog::builtin();
    std::optional<QList<AppLocale>> _platformLocales;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
