#include "l10n/plural_rules.h"

#include <gtest/gtest.h>

#include <unicode/upluralrules.h>
#include <unicode/ustring.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvell::l10n {
namespace {

using C = PluralCategory;

TEST(PluralRules, Table)
{
    struct Case {
        CatalogueLanguage language;
        qint64 n;
        PluralCategory category;
    };
    const Case cases[] = {
        {CatalogueLanguage::en, 0, C::other},
        {CatalogueLanguage::en, 1, C::one},
        {CatalogueLanguage::en, 2, C::other},
        {CatalogueLanguage::de, 1, C::one},
        {CatalogueLanguage::de, 1000000, C::other},
        {CatalogueLanguage::es, 0, C::other},
        {CatalogueLanguage::es, 1, C::one},
        {CatalogueLanguage::es, 1000000, C::many},
        {CatalogueLanguage::es, 1000001, C::other},
        {CatalogueLanguage::fr, 0, C::one},
        {CatalogueLanguage::fr, 1, C::one},
        {CatalogueLanguage::fr, 2, C::other},
        {CatalogueLanguage::fr, 2000000, C::many},
        {CatalogueLanguage::pt, 0, C::one},
        {CatalogueLanguage::ptBr, 0, C::one},
        {CatalogueLanguage::pt, 1000000, C::many},
        {CatalogueLanguage::ru, 1, C::one},
        {CatalogueLanguage::ru, 21, C::one},
        {CatalogueLanguage::ru, 2, C::few},
        {CatalogueLanguage::ru, 3, C::few},
        {CatalogueLanguage::ru, 4, C::few},
        {CatalogueLanguage::ru, 22, C::few},
        {CatalogueLanguage::ru, 0, C::many},
        {CatalogueLanguage::ru, 5, C::many},
        {CatalogueLanguage::ru, 11, C::many},
        {CatalogueLanguage::ru, 12, C::many},
        {CatalogueLanguage::ru, 14, C::many},
        {CatalogueLanguage::ru, 20, C::many},
        {CatalogueLanguage::ru, 25, C::many},
        {CatalogueLanguage::ru, 111, C::many},
        {CatalogueLanguage::ru, 1000000, C::many},
        {CatalogueLanguage::uk, 112, C::many},
        {CatalogueLanguage::uk, 101, C::one},
        {CatalogueLanguage::ru, -21, C::one},
        {CatalogueLanguage::ru, std::numeric_limits<qint64>::min(), C::many},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pluralCategory(c.language, c.n), c.category) << localeNameOf(c.language).toStdString() << " " << c.n;
    }
}

TEST(PluralRules, FormChoiceFallsBackToOther)
{
    using F = PluralForm;
    // 1 is always the one form; a category whose form the member lacks takes other.
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::ru, 1, false, false), F::one);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::ru, 21, false, false), F::one);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::ru, 2, false, false), F::other);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::ru, 5, false, false), F::other);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::ru, 2, true, true), F::few);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::ru, 5, true, true), F::many);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::es, 1000000, false, false), F::other);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::fr, 0, false, false), F::one);
    EXPECT_EQ(pluralFormFor(CatalogueLanguage::en, 0, false, false), F::other);
}

PluralCategory fromIcu(const std::string& keyword)
{
    if (keyword == "zero")
        return C::zero;
    if (keyword == "one")
        return C::one;
    if (keyword == "two")
        return C::two;
    if (keyword == "few")
        return C::few;
    if (keyword == "many")
        return C::many;
    return C::other;
}

// The rules written as integer functions agree with ICU's CLDR rules for the
// same locales ("pt" is ICU's rule under which 0 and 1 are one, for both
// Portuguese catalogues).
TEST(PluralRules, AgreeWithIcu)
{
    struct Language {
        CatalogueLanguage language;
        const char* icuLocale;
    };
    const Language languages[] = {
        {CatalogueLanguage::de, "de"},
        {CatalogueLanguage::en, "en"},
        {CatalogueLanguage::es, "es"},
        {CatalogueLanguage::fr, "fr"},
        {CatalogueLanguage::pt, "pt"},
        {CatalogueLanguage::ptBr, "pt"},
        {CatalogueLanguage::ru, "ru"},
        {CatalogueLanguage::uk, "uk"},
    };
    std::vector<qint64> counts;
    for (qint64 n = -200; n <= 20000; ++n) {
        counts.push_back(n);
    }
    for (qint64 n :
        {999999LL, 1000000LL, 1000001LL, 2000000LL, 10000000LL, 1000000000LL, 1000000000000LL, 4503599627370496LL}) {
        counts.push_back(n);
    }
    for (const auto& language : languages) {
        UErrorCode status = U_ZERO_ERROR;
        UPluralRules* rules = uplrules_open(language.icuLocale, &status);
        ASSERT_TRUE(U_SUCCESS(status)) << language.icuLocale;
        int checked = 0;
        for (qint64 n : counts) {
            UChar keyword[32];
            status = U_ZERO_ERROR;
            const int32_t length = uplrules_select(rules, static_cast<double>(n < 0 ? -n : n), keyword, 32, &status);
            ASSERT_TRUE(U_SUCCESS(status));
            char utf8[64];
            u_austrcpy(utf8, keyword);
            const std::string name(utf8, static_cast<std::size_t>(length));
            ASSERT_EQ(pluralCategory(language.language, n), fromIcu(name))
                << language.icuLocale << " " << n << " ICU says " << name;
            ++checked;
        }
        EXPECT_GT(checked, 20000);
        uplrules_close(rules);
    }
}

} // namespace
} // namespace quorvell::l10n
