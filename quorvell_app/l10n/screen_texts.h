#pragma once

#include "l10n/app_localizations.h"
#include "l10n/screen_text_bindings.h"

#include <QString>

#include <initializer_list>
#include <span>

namespace quorvell::l10n {

// The lock screens, the security settings and the safe-backup screen word
// their labels in English (and Russian) themselves. In the other languages
// they show the catalogue key each label is bound to at build time.
template <typename ScreenTextId>
QString screenText(const AppLocalizations& l10n, ScreenTextId id, std::initializer_list<QString> args = {})
{
    return l10n.text(binding(id).key, args);
}

// A label the screen has already composed in English, such as
// "Contacts: 12": a label equal to a bound text gives that key; a label that
// starts with the fixed lead of a bound formatting key gives the key with the
// rest of the label as its value (an integer value that is no number reads
// 0); any other label stays English.
QString boundLabelText(
    const AppLocalizations& l10n, std::span<const ScreenTextBinding> bindings, const QString& englishLabel);

} // namespace quorvell::l10n
