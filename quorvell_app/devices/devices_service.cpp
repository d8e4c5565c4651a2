#include "devices/devices_service.h"

#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"

namespace quorvell {

DevicesService::DevicesService(RuntimeContext& ctx, DevicesHost& host)
    : _ctx(ctx)
    , _host(host)
{
}

DevicesService::~DevicesService() = default;

bool DevicesService::isOwnDeviceId(const QString& deviceId) const
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        return false;
    }
    return id == _host.devicesOwnDeviceId().trimmed() || _knownOwnDeviceIds.contains(id);
}

void DevicesService::_rememberOwnDeviceId(const QString& deviceId)
{
    const QString id = deviceId.trimmed();
    if (!id.isEmpty()) {
        _knownOwnDeviceIds.insert(id);
    }
}

QStringList DevicesService::_loadPersistedOwnDeviceIds(PreferencesStore& prefs)
{
    QStringList ids;
    for (const QString& stored :
        prefs.getStringList(QString::fromLatin1(kKnownOwnDeviceIdsKey)).value_or(QStringList())) {
        const QString id = stored.trimmed();
        if (!id.isEmpty()) {
            ids << id;
        }
    }
    return ids;
}

void DevicesService::_resetKnownOwnDeviceIds(const QString& thisDeviceId, PreferencesStore& prefs)
{
    _knownOwnDeviceIds.clear();
    _rememberOwnDeviceId(thisDeviceId);
    for (const QString& id : _loadPersistedOwnDeviceIds(prefs)) {
        _knownOwnDeviceIds.insert(id);
    }
}

void DevicesService::raiseDevicesChange(const QString& profileId)
{
    if (!_host.devicesChangesOpen()) {
        return;
    }
    _ctx.changes().add(QString::fromLatin1(kDevicesChange), profileId);
}

void DevicesService::_loadDesktopLinkRequestsFromPrefs(PreferencesStore& prefs)
{
    _desktopLinkRequests = decodeDesktopLinkRequests(
        prefs.getString(QString::fromLatin1(kDesktopLinkRequestsKey)), _ctx.clock().nowMs());
}

void DevicesService::_saveDesktopLinkRequestsToPrefs()
{
    // An expired request leaves the list here, whatever its status.
    _desktopLinkRequests = unexpiredDesktopLinkRequests(_desktopLinkRequests, _ctx.clock().nowMs());
    _host.devicesPreferences().setString(
        QString::fromLatin1(kDesktopLinkRequestsKey), encodeDesktopLinkRequests(_desktopLinkRequests));
}

} // namespace quorvell
