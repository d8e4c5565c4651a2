#include "settings/panel_prefs.h"

namespace quorvell {

void PanelPrefs::setFrostedEnabled(bool value)
{
    if (_frosted != value) {
        _frosted = value;
        Q_EMIT changed();
    }
}

void PanelPrefs::setTranslucentCards(bool value)
{
    if (_translucent != value) {
        _translucent = value;
        Q_EMIT changed();
    }
}

} // namespace quorvell
