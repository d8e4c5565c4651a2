#include "version/app_locale.h"

#include "l10n/catalogue_base.h"

#include <QLocale>
#include <QRegularExpression>

namespace quorvell {

namespace {

// Deprecated language codes and their replacements.
QString canonicalLanguage(const QString& code)
{
    const QString c = code.toLower();
    if (c == QLatin1String("iw")) {
        return QStringLiteral("he");
    }
    if (c == QLatin1String("in")) {
        return QStringLiteral("id");
    }
    if (c == QLatin1String("ji")) {
        return QStringLiteral("yi");
    }
    if (c == QLatin1String("jw")) {
        return QStringLiteral("jv");
    }
    if (c == QLatin1String("mo")) {
        return QStringLiteral("ro");
    }
    if (c == QLatin1String("tl")) {
        return QStringLiteral("fil");
    }
    return c;
}

// Deprecated region codes and their replacements.
QString canonicalCountry(const QString& code)
{
    const QString c = code.toUpper();
    if (c == QLatin1String("DD")) {
        return QStringLiteral("DE");
    }
    if (c == QLatin1String("BU")) {
        return QStringLiteral("MM");
    }
    if (c == QLatin1String("TP")) {
        return QStringLiteral("TL");
    }
    if (c == QLatin1String("YU")) {
        return QStringLiteral("RS");
    }
    if (c == QLatin1String("ZR")) {
        return QStringLiteral("CD");
    }
    if (c == QLatin1String("FX")) {
        return QStringLiteral("FR");
    }
    return c;
}

bool isAlpha(const QString& s)
{
    for (QChar c : s) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))) {
            return false;
        }
    }
    return true;
}

bool isDigits(const QString& s)
{
    for (QChar c : s) {
        if (!c.isDigit()) {
            return false;
        }
    }
    return true;
}

} // namespace

AppLocale AppLocale::fromTag(const QString& tag)
{
    QString t = tag.trimmed();
    const qsizetype cut = t.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0) {
        t = t.left(cut);
    }
    const QStringList parts = t.split(QRegularExpression(QStringLiteral("[-_]")), Qt::SkipEmptyParts);
    AppLocale out;
    if (parts.isEmpty()) {
        return out;
    }
    out.languageCode = canonicalLanguage(parts.first());
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& p = parts.at(i);
        if ((p.size() == 2 && isAlpha(p)) || (p.size() == 3 && isDigits(p))) {
            out.countryCode = canonicalCountry(p);
            break;
        }
    }
    return out;
}

QString AppLocale::toString() const
{
    return countryCode.isEmpty() ? languageCode : languageCode + QLatin1Char('_') + countryCode;
}

const QList<AppLocale>& supportedAppLocales()
{
    static const QList<AppLocale> kSupported = [] {
        QList<AppLocale> locales;
        for (l10n::CatalogueLanguage language : l10n::kCatalogueLanguages) {
            locales << AppLocale::fromTag(l10n::localeNameOf(language));
        }
        return locales;
    }();
    return kSupported;
}

const QStringList& supportedAppLanguageCodes()
{
    return l10n::catalogueLanguageCodes();
}

QString normalizeAppLocalePreference(const QString& value)
{
    const QString s = value.trimmed();
    if (s.isEmpty()) {
        return {};
    }
    const QString lower = s.toLower();
    if (lower == QLatin1String("system") || lower == QLatin1String("default") || lower == QLatin1String("device")) {
        return {};
    }
    const QString t = QString(s).replace(QLatin1Char('-'), QLatin1Char('_')).toLower();
    if (t == QLatin1String("pt_br")) {
        return QStringLiteral("pt_BR");
    }
    const QString language = t.section(QLatin1Char('_'), 0, 0);
    return supportedAppLanguageCodes().contains(language) ? language : QString();
}

std::optional<AppLocale> parseAppLocalePreference(const QString& value)
{
    const QString n = normalizeAppLocalePreference(value);
    if (n.isEmpty()) {
        return std::nullopt;
    }
    if (n == QLatin1String("pt_BR")) {
        return AppLocale{QStringLiteral("pt"), QStringLiteral("BR")};
    }
    return AppLocale{n, {}};
}

AppLocale resolveAppUiLocale(const std::optional<AppLocale>& override, const QList<AppLocale>& preferred)
{
    if (override) {
        return *override;
    }
    for (const AppLocale& want : preferred) {
        const QString language = canonicalLanguage(want.languageCode);
        const QString country = canonicalCountry(want.countryCode);
        const AppLocale* languageMatch = nullptr;
        for (const AppLocale& supported : supportedAppLocales()) {
            if (supported.languageCode != language) {
                continue;
            }
            if (supported.countryCode == country) {
                return supported;
            }
            if (languageMatch == nullptr) {
                languageMatch = &supported;
            }
        }
        if (languageMatch != nullptr) {
            return *languageMatch;
        }
    }
    return AppLocale{QStringLiteral("en"), {}};
}

QList<AppLocale> platformPreferredLocales()
{
    QList<AppLocale> out;
    for (const QString& tag : QLocale::system().uiLanguages()) {
        out << AppLocale::fromTag(tag);
    }
    if (out.isEmpty()) {
        out << AppLocale::fromTag(QLocale::system().name());
    }
    return out;
}

QString appLocaleTag(const AppLocale& locale)
{
    const QString language = locale.languageCode.toLower();
    if (language == QLatin1String("pt") && locale.countryCode.toUpper() == QLatin1String("BR")) {
        return QStringLiteral("pt_BR");
    }
    return language;
}

bool isRussianSystemEventLocale(const std::optional<AppLocale>& override, const AppLocale& platformLocale)
{
    const AppLocale& l = override ? *override : platformLocale;
    return canonicalLanguage(l.languageCode) == QLatin1String("ru");
}

} // namespace quorvell
