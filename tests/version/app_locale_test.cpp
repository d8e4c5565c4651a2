#include "version/app_locale.h"

#include "l10n/builtin_text_tables.h"
#include "l10n/catalogue_base.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(AppLocale, NormalizesPreference)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"  ", ""},
        {"System", ""},
        {"DEFAULT", ""},
        {"device", ""},
        {"en", "en"},
        {"en_US", "en"},
        {"EN-gb", "en"},
        {"pt", "pt"},
        {"pt-PT", "pt"},
        {"pt_br", "pt_BR"},
        {"PT-BR", "pt_BR"},
        {"uk", "uk"},
        {"it", ""},
        {"zh-Hans", ""},
        {"  de  ", "de"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalizeAppLocalePreference(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    }
    EXPECT_EQ(parseAppLocalePreference(QStringLiteral("pt_br")), (AppLocale{"pt", "BR"}));
    EXPECT_EQ(parseAppLocalePreference(QStringLiteral("ru")), (AppLocale{"ru", ""}));
    EXPECT_EQ(parseAppLocalePreference(QStringLiteral("xx")), std::nullopt);
}

// The supported locales are the one list of interface languages: every
// language code in it is a valid stored choice, and nothing else is.
TEST(AppLocale, OneListOfInterfaceLanguages)
{
    EXPECT_EQ(supportedAppLanguageCodes(), QStringList({"de", "en", "es", "fr", "pt", "ru", "uk"}));
    ASSERT_EQ(supportedAppLocales().size(), l10n::kCatalogueLanguageCount);
    for (int i = 0; i < l10n::kCatalogueLanguageCount; ++i) {
        const AppLocale& l = supportedAppLocales().at(i);
        SCOPED_TRACE(l.toString().toStdString());
        EXPECT_EQ(l.toString(), l10n::localeNameOf(l10n::kCatalogueLanguages.at(i)));
        EXPECT_EQ(normalizeAppLocalePreference(l.toString()), appLocaleTag(l));
        EXPECT_EQ(parseAppLocalePreference(l.toString()), l);
        // The built-in text tables take the same tag.
        EXPECT_EQ(l10n::wave1LocaleTag(l.languageCode, l.countryCode), appLocaleTag(l));
    }
}

TEST(AppLocale, ResolvesAgainstPreferredLocales)
{
    auto list = [](std::initializer_list<const char*> tags) {
        QList<AppLocale> out;
        for (const char* t : tags) {
            out << AppLocale::fromTag(QString::fromUtf8(t));
        }
        return out;
    };
    struct Case {
        std::initializer_list<const char*> preferred;
        const char* expected;
    } cases[] = {
        {{"en-US"}, "en"},
        {{"pt-PT"}, "pt"},
        {{"pt-BR"}, "pt_BR"},
        {{"pt"}, "pt"},
        {{"zh", "de"}, "de"},
        {{"it-IT", "uk-UA"}, "uk"},
        {{"it-IT"}, "en"},
        {{}, "en"},
        {{"de_DD.UTF-8"}, "de"},
        {{"ru_RU@euro"}, "ru"},
        {{"sr-Latn-RS", "fr-CA"}, "fr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveAppUiLocale(std::nullopt, list(c.preferred)).toString(), QString::fromUtf8(c.expected))
            << c.expected;
    }
    // A pinned choice wins over the system.
    EXPECT_EQ(resolveAppUiLocale(AppLocale{"uk", ""}, list({"ru-RU"})).toString(), QStringLiteral("uk"));
    EXPECT_EQ(AppLocale::fromTag(QStringLiteral("iw-IL")), (AppLocale{"he", "IL"}));
}

TEST(AppLocale, TagsAndRussianEventTexts)
{
    EXPECT_EQ(appLocaleTag(AppLocale{"pt", "BR"}), QStringLiteral("pt_BR"));
    EXPECT_EQ(appLocaleTag(AppLocale{"pt", ""}), QStringLiteral("pt"));
    EXPECT_EQ(appLocaleTag(AppLocale{"ru", "RU"}), QStringLiteral("ru"));

    EXPECT_TRUE(isRussianSystemEventLocale(AppLocale{"ru", ""}, AppLocale{"en", "US"}));
    EXPECT_FALSE(isRussianSystemEventLocale(AppLocale{"uk", ""}, AppLocale{"ru", "RU"}));
    EXPECT_TRUE(isRussianSystemEventLocale(std::nullopt, AppLocale{"ru", "RU"}));
    EXPECT_EQ(supportedAppLocales().size(), 8);
}

} // namespace
} // namespace quorvell
