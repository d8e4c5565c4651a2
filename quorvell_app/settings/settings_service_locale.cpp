// The interface language: the user's pinned choice, its resolution against
// the system's languages, and the controller's own short texts.

#include "settings/settings_host.h"
#include "settings/settings_service.h"

#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "l10n/app_localizations.h"
#include "l10n/builtin_text_tables.h"

namespace quorvell {

QString SettingsService::_normalizeAppLocalePreference(const QString& value)
{
    return normalizeAppLocalePreference(value);
}

QCoro::Task<void> SettingsService::setAppLocalePreference(QString preference)
{
    const QString normal = _normalizeAppLocalePreference(preference);
    if (normal == _settings.appLocalePreference) {
        co_return;
    }
    _settings.appLocalePreference = normal;
    PreferencesStore& prefs = _host.settingsPreferences();
    if (normal.isEmpty()) {
        prefs.remove(QString::fromLatin1(kAppLocalePreferenceKey));
    } else {
        prefs.setString(QString::fromLatin1(kAppLocalePreferenceKey), normal);
    }
    _raiseChange(kLocaleChange);
}

std::optional<AppLocale> SettingsService::appLocaleOverride() const
{
    return parseAppLocalePreference(_settings.appLocalePreference);
}

QList<AppLocale> SettingsService::_platformPreferredLocales() const
{
    return _platformLocales ? *_platformLocales : platformPreferredLocales();
}

AppLocale SettingsService::resolveAppUiLocale(const QList<AppLocale>& preferred) const
{
    return quorvell::resolveAppUiLocale(
        appLocaleOverride(), preferred.isEmpty() ? _platformPreferredLocales() : preferred);
}

AppLocale SettingsService::_effectiveAppLocaleForStrings() const
{
    const QList<AppLocale> platform = _platformPreferredLocales();
    QList<AppLocale> current;
    if (!platform.isEmpty()) {
        current << platform.first();
    }
    return resolveAppUiLocale(current.isEmpty() ? QList<AppLocale>{AppLocale{QStringLiteral("en"), {}}} : current);
}

QString SettingsService::_effectiveAppLocaleTagForStrings() const
{
    return appLocaleTag(_effectiveAppLocaleForStrings());
}

bool SettingsService::_isRussianSystemEventLocale() const
{
    const QList<AppLocale> platform = _platformPreferredLocales();
    return isRussianSystemEventLocale(
        appLocaleOverride(), platform.isEmpty() ? AppLocale{QStringLiteral("en"), {}} : platform.first());
}

QString SettingsService::_localizedText(const QString& en, const QString& ru, std::optional<QString> uk,
    std::optional<QString> es, std::optional<QString> pt, std::optional<QString> ptBr, std::optional<QString> fr,
    std::optional<QString> de) const
{
    l10n::Wave1Texts texts;
    texts.en = en;
    texts.ru = ru;
    texts.uk = std::move(uk);
    texts.es = std::move(es);
    texts.pt = std::move(pt);
    texts.ptBr = std::move(ptBr);
    texts.fr = std::move(fr);
    texts.de = std::move(de);
    return l10n::wave1TextForLocale(_effectiveAppLocaleTagForStrings(), texts, l10n::Wave1Screen::appController);
}

AppLocale SettingsService::effectiveAppLocale() const
{
    return _effectiveAppLocaleForStrings();
}

std::unique_ptr<AppLocalizations> SettingsService::_appL10n() const
{
    const AppLocale locale = _effectiveAppLocaleForStrings();
    return lookupAppLocalizations(l10n::LocaleCodes{locale.languageCode, QString(), locale.countryCode});
}

} // namespace quorvell
