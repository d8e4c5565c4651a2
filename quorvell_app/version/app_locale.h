#pragma once

// The interface language: the user's pinned choice (one of eight locales, or
// follow the system) and its resolution against the system's preferred
// locales. Locales are kept as plain language and country codes: Qt's QLocale
// fills in a likely country ("pt" becomes pt_BR), which would confuse
// Portuguese with Brazilian Portuguese.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvell {

struct AppLocale {
    QString languageCode; // lower case, canonical ("he" for "iw")
    QString countryCode; // upper case, canonical, empty when none

    // Parses "en", "en-US", "pt_BR", "zh-Hant-TW", "sr_Latn_RS@latin"...
    static AppLocale fromTag(const QString& tag);
    // "pt_BR" or the language code.
    QString toString() const;
    bool operator==(const AppLocale&) const = default;
};

// Preference key of the pinned choice (absent: follow the system).
inline constexpr const char* kAppLocalePreferenceKey = "app_locale_v1";

// de, en, es, fr, pt, pt_BR, ru, uk, in this order: the catalogues' locales
// (l10n::kCatalogueLanguages, the one list of interface languages).
const QList<AppLocale>& supportedAppLocales();
// Their language codes, each once: de, en, es, fr, pt, ru, uk.
const QStringList& supportedAppLanguageCodes();

// The stored form of a choice: "" (follow the system; also for "system",
// "default", "device" and unsupported languages) or one of "de", "en", "es",
// "fr", "pt", "pt_BR", "ru", "uk".
QString normalizeAppLocalePreference(const QString& value);
// The pinned locale of a choice, none when following the system.
std::optional<AppLocale> parseAppLocalePreference(const QString& value);

// The pinned locale when there is one; otherwise the first preferred locale
// with a supported language (an exact country match preferred, else the
// first supported locale of that language); en when nothing matches.
AppLocale resolveAppUiLocale(const std::optional<AppLocale>& override, const QList<AppLocale>& preferred);
// The system's preferred interface languages, in order.
QList<AppLocale> platformPreferredLocales();

// The text-table tag: the language code, or "pt_BR" for Brazilian Portuguese.
QString appLocaleTag(const AppLocale& locale);
// Whether texts that exist only in Russian and English are written in
// Russian: the pinned language if any, else the platform's.
bool isRussianSystemEventLocale(const std::optional<AppLocale>& override, const AppLocale& platformLocale);

} // namespace quorvell
