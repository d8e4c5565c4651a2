#include "l10n/app_localizations.h"
#include "l10n/app_localizations_delegate.h"

namespace quorvell {

namespace l10n {

namespace {

QString canonicalLanguage(const QString& code)
{
    const auto language = QLocale::codeToLanguage(code);
    if (language == QLocale::AnyLanguage || language == QLocale::C) {
        return code;
    }
    return QLocale::languageToCode(language, QLocale::ISO639Part1 | QLocale::ISO639Part2 | QLocale::ISO639Part3);
}

QString canonicalCountry(const QString& code)
{
    if (code.isEmpty()) {
        return code;
    }
    const auto territory = QLocale::codeToTerritory(code);
    return territory == QLocale::AnyTerritory ? code : QLocale::territoryToCode(territory);
}

} // namespace

LocaleCodes canonicalLocaleCodes(const QLocale& locale)
{
    LocaleCodes codes;
    codes.language = QLocale::languageToCode(
        locale.language(), QLocale::ISO639Part1 | QLocale::ISO639Part2 | QLocale::ISO639Part3);
    if (locale.script() != QLocale::AnyScript) {
        codes.script = QLocale::scriptToCode(locale.script());
    }
    if (locale.territory() != QLocale::AnyTerritory) {
        codes.country = QLocale::territoryToCode(locale.territory());
    }
    return codes;
}

LocaleCodes canonicalLocaleCodes(const LocaleCodes& locale)
{
    return {canonicalLanguage(locale.language), locale.script, canonicalCountry(locale.country)};
}

bool isSupportedLocale(const LocaleCodes& locale)
{
    return catalogueLanguageCodes().contains(canonicalLocaleCodes(locale).language);
}

bool isSupportedLocale(const QLocale& locale)
{
    return isSupportedLocale(canonicalLocaleCodes(locale));
}

QList<QLocale> supportedLocales()
{
    return {QLocale(QLocale::German), QLocale(QLocale::English), QLocale(QLocale::Spanish), QLocale(QLocale::French),
        QLocale(QLocale::Portuguese, QLocale::Portugal), QLocale(QLocale::Portuguese, QLocale::Brazil),
        QLocale(QLocale::Russian), QLocale(QLocale::Ukrainian)};
}

} // namespace l10n

std::unique_ptr<AppLocalizations> lookupAppLocalizations(
    const l10n::LocaleCodes& locale, l10n::DisplayPlatform platform)
{
    const auto codes = l10n::canonicalLocaleCodes(locale);
    const auto& language = codes.language;
    if (language == QLatin1String("pt")) {
        if (codes.country == QLatin1String("BR")) {
            return std::make_unique<AppLocalizationsPtBr>(platform);
        }
        return std::make_unique<AppLocalizationsPt>(platform);
    }
    if (language == QLatin1String("de")) {
        return std::make_unique<AppLocalizationsDe>(platform);
    }
    if (language == QLatin1String("en")) {
        return std::make_unique<AppLocalizationsEn>(platform);
    }
    if (language == QLatin1String("es")) {
        return std::make_unique<AppLocalizationsEs>(platform);
    }
    if (language == QLatin1String("fr")) {
        return std::make_unique<AppLocalizationsFr>(platform);
    }
    if (language == QLatin1String("ru")) {
        return std::make_unique<AppLocalizationsRu>(platform);
    }
    if (language == QLatin1String("uk")) {
        return std::make_unique<AppLocalizationsUk>(platform);
    }
    throw l10n::UnsupportedLocaleError(codes);
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale, l10n::DisplayPlatform platform)
{
    return lookupAppLocalizations(l10n::canonicalLocaleCodes(locale), platform);
}

std::unique_ptr<AppLocalizations> lookupAppLocalizationsOrEnglish(const QLocale& locale, l10n::DisplayPlatform platform)
{
    try {
        return lookupAppLocalizations(locale, platform);
    } catch (const l10n::UnsupportedLocaleError&) {
        return std::make_unique<AppLocalizationsEn>(platform);
    }
}

} // namespace quorvell
