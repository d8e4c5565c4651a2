#pragma once

// The compiled catalogue for a language, country and platform, as the
// application looks it up.

#include "l10n/app_localizations.h"

#include <QString>

#include <memory>

namespace quorvell::test {

inline std::unique_ptr<AppLocalizations> catalogue(
    const char* language, const char* country = "", l10n::DisplayPlatform platform = l10n::DisplayPlatform::macos)
{
    return lookupAppLocalizations(
        l10n::LocaleCodes{QString::fromLatin1(language), {}, QString::fromLatin1(country)}, platform);
}

} // namespace quorvell::test
