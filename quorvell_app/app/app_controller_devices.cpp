// This computer's own devices and its desktop link requests as the
// preferences keep them.

#include "app/app_controller.h"
#include "app/app_util_p.h"
#include "devices/desktop_link_flow.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"

namespace quorvell {

namespace {
const QString kKnownOwnDeviceIdsKey = QStringLiteral("known_own_device_ids_v1");
const QString kDesktopLinkRequestsKey = QStringLiteral("desktop_link_requests_v1");
} // namespace

QStringList AppController::_loadPersistedOwnDeviceIds(PreferencesStore& prefs)
{
    return app_util::trimmedNonEmpty(prefs.getStringList(kKnownOwnDeviceIdsKey).value_or(QStringList()));
}

void AppController::_loadDesktopLinkRequestsFromPrefs(PreferencesStore& prefs)
{
    _devices.desktopLinkRequests
        = decodeDesktopLinkRequests(prefs.getString(kDesktopLinkRequestsKey), _ctx.clock().nowMs());
}

void AppController::_saveDesktopLinkRequestsToPrefs()
{
    // An expired request leaves the list here, whatever its status.
    _devices.desktopLinkRequests = unexpiredDesktopLinkRequests(_devices.desktopLinkRequests, _ctx.clock().nowMs());
    _preferences().setString(kDesktopLinkRequestsKey, encodeDesktopLinkRequests(_devices.desktopLinkRequests));
}

} // namespace quorvell
