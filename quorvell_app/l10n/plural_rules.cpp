#include "l10n/plural_rules.h"

namespace quorvell::l10n {

namespace {

std::uint64_t magnitude(qint64 count)
{
    // Negating the most negative value overflows; go through unsigned.
    return count < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
}

// es, fr and pt: whole millions other than 0 are "many".
bool isWholeMillion(std::uint64_t i)
{
    return i != 0 && i % 1000000 == 0;
}

PluralCategory slavic(std::uint64_t i)
{
    const auto mod10 = i % 10;
    const auto mod100 = i % 100;
    if (mod10 == 1 && mod100 != 11) {
        return PluralCategory::one;
    }
    if (mod10 >= 2 && mod10 <= 4 && !(mod100 >= 12 && mod100 <= 14)) {
        return PluralCategory::few;
    }
    return PluralCategory::many;
}

} // namespace

PluralCategory pluralCategory(CatalogueLanguage language, qint64 count)
{
    const auto i = magnitude(count);
    switch (language) {
    case CatalogueLanguage::en:
    case CatalogueLanguage::de:
        return i == 1 ? PluralCategory::one : PluralCategory::other;
    case CatalogueLanguage::es:
        if (i == 1) {
            return PluralCategory::one;
        }
        return isWholeMillion(i) ? PluralCategory::many : PluralCategory::other;
    case CatalogueLanguage::fr:
    case CatalogueLanguage::pt:
    case CatalogueLanguage::ptBr:
        if (i <= 1) {
            return PluralCategory::one;
        }
        return isWholeMillion(i) ? PluralCategory::many : PluralCategory::other;
    case CatalogueLanguage::ru:
    case CatalogueLanguage::uk:
        return slavic(i);
    }
    return PluralCategory::other;
}

PluralForm pluralFormFor(CatalogueLanguage language, qint64 count, bool hasFew, bool hasMany)
{
    if (count == 1) {
        return PluralForm::one;
    }
    switch (pluralCategory(language, count)) {
    case PluralCategory::one:
        return PluralForm::one;
    case PluralCategory::two:
    case PluralCategory::few:
        return hasFew ? PluralForm::few : PluralForm::other;
    case PluralCategory::many:
        return hasMany ? PluralForm::many : PluralForm::other;
    case PluralCategory::zero:
    case PluralCategory::other:
        break;
    }
    return PluralForm::other;
}

} // namespace quorvell::l10n
