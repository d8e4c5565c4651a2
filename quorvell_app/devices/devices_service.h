#pragma once

// This computer's knowledge of the account's devices: which device ids are
// the user's own (this device, the ones the preferences kept, the ones seen
// sending as the own profile), and the desktop link requests made here with
// their stored list. Key set-up, registration, linking and history transfer
// grow here as they are built; what the service needs of the rest of the
// account comes through DevicesHost.

#include "devices/desktop_link_flow.h"
#include "session/session_service.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

// What the devices service asks of the rest of the account.
class DevicesHost {
public:
    virtual ~DevicesHost() = default;
    // This device's id as the account holds it; empty while there is none.
    virtual QString devicesOwnDeviceId() const = 0;
    // The account's preferences (opened on first use).
    virtual PreferencesStore& devicesPreferences() = 0;
    // False where nobody listens: the push-woken background runtime, and
    // after dispose.
    virtual bool devicesChangesOpen() const = 0;
};

class DevicesService final : public SessionService {
public:
    // "devices:<profile id>": the devices known for that profile changed.
    static constexpr const char* kDevicesChange = "devices";
    // The persisted own device ids.
    static constexpr const char* kKnownOwnDeviceIdsKey = "known_own_device_ids_v1";
    // The stored desktop link requests (a JSON array).
    static constexpr const char* kDesktopLinkRequestsKey = "desktop_link_requests_v1";

    DevicesService(RuntimeContext& ctx, DevicesHost& host);
    ~DevicesService() override;
    DevicesService(const DevicesService&) = delete;
    DevicesService& operator=(const DevicesService&) = delete;

    const char* serviceName() const override { return "devices"; }

    // ---- Own devices ----

    // This device (its trimmed id) or a known own device; a blank id is none.
    bool isOwnDeviceId(const QString& deviceId) const;
    // The own device ids known to this computer, trimmed, none blank.
    const QSet<QString>& knownOwnDeviceIds() const { return _knownOwnDeviceIds; }
    // Counts a device seen as the own profile's among the own devices for
    // the rest of the run (nothing is persisted); a blank id is ignored.
    void _rememberOwnDeviceId(const QString& deviceId);
    // The persisted ids, each trimmed, blank ones left out.
    static QStringList _loadPersistedOwnDeviceIds(PreferencesStore& prefs);
    // Start-up: the set becomes this device's id and the persisted ids.
    void _resetKnownOwnDeviceIds(const QString& thisDeviceId, PreferencesStore& prefs);
    // The background fetch's runtime counts only this device as its own.
    void _forgetKnownOwnDeviceIds() { _knownOwnDeviceIds.clear(); }
    // Raises "devices:<profile id>" on the runtime's change hub, unless
    // nobody listens.
    void raiseDevicesChange(const QString& profileId);

    // ---- Desktop link requests ----

    // Newest first for requests made here.
    const QList<DesktopLinkRequest>& desktopLinkRequests() const { return _desktopLinkRequests; }
    // The link flow puts its new list in place before it saves.
    void _replaceDesktopLinkRequests(QList<DesktopLinkRequest> requests) { _desktopLinkRequests = std::move(requests); }
    // Replaces the list with the stored one (expired and unreadable entries
    // left out; unreadable text gives none).
    void _loadDesktopLinkRequestsFromPrefs(PreferencesStore& prefs);
    // Drops the expired requests, whatever their status, and stores the rest.
    void _saveDesktopLinkRequestsToPrefs();

private:
    RuntimeContext& _ctx;
    DevicesHost& _host;
    QSet<QString> _knownOwnDeviceIds;
    QList<DesktopLinkRequest> _desktopLinkRequests;
};

} // namespace quorvell
