#pragma once

#include "ui/scoped_value.h"

#include <memory>

namespace quorvell {

class AppLocalizations;

// The catalogue of the window's language, provided at the window's root;
// views without one show no localized tooltips.
inline const ScopeKey<std::shared_ptr<const AppLocalizations>> kLocalizations{"localizations"};

} // namespace quorvell
