#include "devices/devices_service.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "l10n/app_localizations.h"

#include <algorithm>

namespace quorvell {

// Without a store or a peer path the host has nothing to give.
QCoro::Task<std::optional<QStringList>> DevicesHost::devicesStoreDeviceIdsForProfile(QString)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<QHash<QString, QString>>> DevicesHost::devicesContactProfilesForDeviceIds(QStringList)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<int64_t>> DevicesHost::devicesDeleteQuarantineFromSender(QString)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<QStringList>> DevicesHost::devicesRecentConversationIds(int)
{
    co_return std::nullopt;
}

QCoro::Task<void> DevicesHost::devicesSendSessionRevoked(QString, QString, QString)
{
    co_return;
}

QCoro::Task<void> DevicesHost::devicesSendDurableTypingStop(QString)
{
    co_return;
}

std::unique_ptr<AppLocalizations> englishTexts()
{
    return lookupAppLocalizations(l10n::LocaleCodes{QStringLiteral("en"), QString(), QString()});
}

std::unique_ptr<AppLocalizations> DevicesHost::devicesLocalizations() const
{
    return englishTexts();
}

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

QCoro::Task<void> DevicesService::_loadKnownOwnDeviceIdsFromDb()
{
    auto alive = _lifetime.token();
    const QString profileId = _trimmedProfileId();
    if (!_isServerBackedProfileId(profileId)) {
        co_return;
    }
    try {
        QCoro::Task<std::optional<QStringList>> reading = _host.devicesStoreDeviceIdsForProfile(profileId);
        const std::optional<QStringList> stored = co_await std::move(reading);
        if (!alive || !stored) {
            co_return;
        }
        for (const QString& raw : *stored) {
            _rememberOwnDeviceId(raw);
        }
    } catch (...) {
        // The server refresh fills the set later.
    }
    if (!alive) {
        co_return;
    }
    co_await _dropForeignOwnDeviceIds(profileId);
}

QCoro::Task<void> DevicesService::_dropForeignOwnDeviceIds(QString profileId)
{
    auto alive = _lifetime.token();
    const QString self = _trimmedDeviceId();
    QStringList candidates;
    for (const QString& raw : _knownOwnDeviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && id != self) {
            candidates << id;
        }
    }
    if (candidates.isEmpty()) {
        co_return;
    }
    std::optional<QHash<QString, QString>> owners;
    try {
        QCoro::Task<std::optional<QHash<QString, QString>>> lookup
            = _host.devicesContactProfilesForDeviceIds(candidates);
        owners = co_await std::move(lookup);
    } catch (...) {
        co_return;
    }
    if (!alive || !owners) {
        co_return;
    }
    // An id the table does not know stays: only a known other owner counts.
    QStringList foreign;
    for (const QString& id : candidates) {
        const auto it = owners->constFind(id);
        if (it != owners->constEnd() && it->trimmed() != profileId.trimmed()) {
            foreign << id;
        }
    }
    if (foreign.isEmpty()) {
        co_return;
    }
    for (const QString& id : foreign) {
        _knownOwnDeviceIds.remove(id);
    }
    _ctx.diag().event(QStringLiteral("own_dev"), QStringLiteral("foreign_dropped"),
        {{QStringLiteral("n"), static_cast<qlonglong>(foreign.size())},
            {QStringLiteral("dev"), DiagLog::pfx(foreign.first())}});
    try {
        PreferencesStore& prefs = _prefs();
        QStringList kept;
        for (const QString& id : _loadPersistedOwnDeviceIds(prefs)) {
            if (!foreign.contains(id)) {
                kept << id;
            }
        }
        prefs.setStringList(QString::fromLatin1(kKnownOwnDeviceIdsKey), kept);
    } catch (...) {
    }
    raiseDevicesChange(profileId.trimmed());
}

QCoro::Task<void> DevicesService::_purgeSelfQuarantine()
{
    auto alive = _lifetime.token();
    const QString self = _trimmedDeviceId();
    if (self.isEmpty()) {
        co_return;
    }
    try {
        QCoro::Task<std::optional<int64_t>> purging = _host.devicesDeleteQuarantineFromSender(self);
        const std::optional<int64_t> removed = co_await std::move(purging);
        if (!alive || !removed) {
            co_return;
        }
        _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("self_quarantine_purge"),
            {{QStringLiteral("removed"), static_cast<qlonglong>(*removed)},
                {QStringLiteral("self_dev"), DiagLog::pfx(self)}});
    } catch (...) {
    }
}

void DevicesService::_onRelayAcceptedOwnDevice()
{
    _badSignatureStreak = 0;
    if (_ownDeviceMissing) {
        _ownDeviceMissing = false;
        _ctx.diag().event(QStringLiteral("devices"), QStringLiteral("own_device_back"), {});
        _host.devicesNotifyServiceChanged();
    }
}

void DevicesService::_onRelaySaysUnknownDevice()
{
    if (_ownDeviceMissing) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (_lastUnknownDeviceProbeAtMs > 0 && now - _lastUnknownDeviceProbeAtMs < kUnknownDeviceProbeSpacingMs) {
        return;
    }
    _lastUnknownDeviceProbeAtMs = now;
    const QString deviceId = _trimmedDeviceId();
    auto probeTwice = [](DevicesService* service, LifetimeToken alive, QString deviceId) -> QCoro::Task<void> {
        try {
            OwnDeviceRegistration registration = co_await service->_probeOwnDeviceRegistration();
            if (!alive) {
                co_return;
            }
            if (registration == OwnDeviceRegistration::gone) {
                // One answer may come from a key server in the middle of a
                // change: only a second one confirms.
                co_await service->_sleep(kUnknownDeviceReprobeAfterMs);
                if (!alive || service->_trimmedDeviceId() != deviceId) {
                    co_return;
                }
                registration = co_await service->_probeOwnDeviceRegistration();
                if (!alive) {
                    co_return;
                }
            }
            service->_ctx.diag().event(QStringLiteral("devices"), QStringLiteral("unknown_device_probe"),
                {{QStringLiteral("registration"), toText(registration)}});
            if (registration == OwnDeviceRegistration::gone && !service->_ownDeviceMissing) {
                service->_ownDeviceMissing = true;
                service->_host.devicesNotifyServiceChanged();
            }
        } catch (...) {
            // The service stopped during the wait.
        }
    };
    detach(probeTwice(this, _lifetime.token(), deviceId), &_ctx.diag(), "unknown_device_probe");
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
        const QString text = _unlinkedText(std::nullopt);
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
