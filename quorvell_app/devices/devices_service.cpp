#include "devices/devices_service.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"

#include <algorithm>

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

void DevicesService::_rememberOwnDeviceIds(const QStringList& deviceIds)
{
    QStringList fresh;
    for (const QString& raw : deviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && !fresh.contains(id)) {
            fresh << id;
        }
    }
    PreferencesStore& prefs = _host.devicesPreferences();
    const QStringList persisted = _loadPersistedOwnDeviceIds(prefs);
    if (fresh.isEmpty()
        || std::all_of(fresh.begin(), fresh.end(), [&](const QString& id) { return persisted.contains(id); })) {
        return;
    }
    QStringList next;
    for (const QString& id : persisted) {
        if (!fresh.contains(id)) {
            next << id;
        }
    }
    next << fresh;
    if (next.size() > kMaxPersistedOwnDeviceIds) {
        next = next.mid(next.size() - kMaxPersistedOwnDeviceIds);
    }
    for (const QString& id : next) {
        _knownOwnDeviceIds.insert(id);
    }
    prefs.setStringList(QString::fromLatin1(kKnownOwnDeviceIdsKey), next);
}

QCoro::Task<void> DevicesService::_refreshKnownOwnDeviceIdsFromServer()
{
    auto alive = _lifetime.token();
    const QString profileId = _host.devicesProfileId().trimmed();
    if (!_isServerBackedProfileId(profileId) || _host.devicesTransportBlocked()) {
        co_return;
    }
    try {
        QCoro::Task<QStringList> listing = _listDevicesAuthed(profileId);
        const QStringList listed = co_await std::move(listing);
        if (!alive) {
            co_return;
        }
        for (const QString& raw : listed) {
            const QString id = raw.trimmed();
            if (id.isEmpty()) {
                continue;
            }
            _knownOwnDeviceIds.insert(id);
            co_await _host.devicesUpsertDeviceProfile(id, profileId);
            if (!alive) {
                co_return;
            }
        }
        _rememberOwnDeviceIds(listed);
    } catch (...) {
        // The next refresh tries again.
    }
}

QCoro::Task<QStringList> DevicesService::listMyDeviceIds()
{
    const QString profileId = _host.devicesProfileId().trimmed();
    if (profileId.isEmpty()) {
        throw DevicesStateError(QStringLiteral("Профиль ещё не инициализирован. Завершите подключение к серверу."));
    }
    QCoro::Task<QStringList> listing = _listDevicesAuthed(profileId);
    const QStringList listed = co_await std::move(listing);
    co_return listed;
}

void DevicesService::_onRelayAcceptedOwnDevice()
{
    _badSignatureStreak = 0;
}

void DevicesService::_onRelaySaysBadSignature()
{
    if (_badSignatureRelinkStarted) {
        return;
    }
    ++_badSignatureStreak;
    _ctx.diag().event(
        QStringLiteral("relay"), QStringLiteral("bad_signature"), {{QStringLiteral("streak"), _badSignatureStreak}});
    if (_badSignatureStreak <= kBadSignatureStreakLimit) {
        return;
    }
    _badSignatureRelinkStarted = true;
    try {
        const QString text = desktopUnlinkedMessage(std::nullopt);
        _host.devicesEnterSignedOutMode(DesktopSignedOutMode::unlinked, text, text);
    } catch (const std::exception& e) {
        _badSignatureRelinkStarted = false;
        _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("bad_signature_relink_failed"),
            {{QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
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
