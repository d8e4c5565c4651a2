#pragma once

#include "l10n/app_localizations.h"
#include "l10n/catalogue_base.h"

#include <QList>
#include <QLocale>

#include <memory>

namespace quorvell::l10n {

// The language, script and country codes of a locale in canonical form:
// deprecated codes are replaced ("iw" reads "he", "in" reads "id"). A QLocale
// always carries a country (Qt fills in the likely one), so "pt" read from a
// QLocale is Brazilian; callers that know "pt" alone pass LocaleCodes.
LocaleCodes canonicalLocaleCodes(const QLocale& locale);
LocaleCodes canonicalLocaleCodes(const LocaleCodes& locale);

// Whether a catalogue exists for the locale's language; the country is not
// looked at.
bool isSupportedLocale(const LocaleCodes& locale);
bool isSupportedLocale(const QLocale& locale);

// The supported locales in the order every window announces them: de, en,
// es, fr, pt, pt_BR, ru, uk.
QList<QLocale> supportedLocales();

// The loader a window's localization scope calls. Loading completes at once,
// and an unchanged locale never reloads.
class AppLocalizationsDelegate {
public:
    bool isSupported(const QLocale& locale) const { return isSupportedLocale(locale); }
    std::unique_ptr<AppLocalizations> load(const QLocale& locale) const { return lookupAppLocalizations(locale); }
    bool shouldReload(const AppLocalizationsDelegate&) const { return false; }
};

} // namespace quorvell::l10n
