#pragma once

#include "l10n/catalogue_base.h"

#include <QtGlobal>

#include <cstdint>

namespace quorvell::l10n {

enum class PluralCategory : std::uint8_t { zero, one, two, few, many, other };

// The plural category of a whole number under the language's plural rule:
// English for "en" and "de", Spanish, French, Portuguese for "pt" and
// "pt_BR" (0 and 1 are one), Russian and Ukrainian. Only the integer
// conditions matter; a negative count is judged by its absolute value.
PluralCategory pluralCategory(CatalogueLanguage language, qint64 count);

// Which stored form a plural member answers with: 1 takes "one"; every other
// count takes the form of its category when the member has it, else "other".
enum class PluralForm : std::uint8_t { one = 0, few = 1, many = 2, other = 3 };
PluralForm pluralFormFor(CatalogueLanguage language, qint64 count, bool hasFew, bool hasMany);

} // namespace quorvell::l10n
