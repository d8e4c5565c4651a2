#include "app/controller_services.h"

namespace quorvell {

QCoro::Task<void> AppSecurityManager::init(PreferencesStore&)
{
    Q_EMIT changed();
    co_return;
}

QCoro::Task<void> AppSecurityManager::dispose()
{
    co_return;
}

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
