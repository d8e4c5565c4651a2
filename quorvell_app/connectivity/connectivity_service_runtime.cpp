// The relay runtime of the current identity: the relay session and its
// companions (the blob and sticker catalog clients), rebuilt when the
// identity changes, with the session managers the account makes; and the
// decrypt lease taken before inbound decryption.

#include "connectivity/connectivity_host.h"
#include "connectivity/connectivity_service.h"

#include "connectivity/relay_session.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/device_keys.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "transport/blob_client.h"
#include "transport/sticker_catalog_client.h"
#include "version/app_package_info.h"

#include <QPointer>
#include <QUrl>

namespace quorvell {

namespace {
constexpr int kLeaseTries = 30;
constexpr int64_t kLeaseRetryMs = 100;
} // namespace

void ConnectivityService::_createRelayCompanions()
{
    _closeRelayCompanions();
    const QString deviceId = _host.connectivityDeviceId();
    const QString profileId = _host.connectivityProfileId();
    _relayRuntime.blob = std::make_unique<BlobClient>(_ctx, QUrl(_host.connectivityRelayHttpBaseUrl()), deviceId,
        DeviceKeys::create(_ctx), profileId, AppPackageInfo::buildNumberFromEnv());
    QString catalogBase = _host.connectivityRelayHttpBaseUrl();
    if (!catalogBase.endsWith(QLatin1Char('/'))) {
        catalogBase += QLatin1Char('/');
    }
    _relayRuntime.stickerCatalog = std::make_unique<StickerCatalogClient>(_ctx, catalogBase);
    // The attachment service over the blob client and the cosmetics catalog
    // address come with their families.
}

void ConnectivityService::_closeRelayCompanions()
{
    std::unique_ptr<BlobClient> blob = std::move(_relayRuntime.blob);
    std::unique_ptr<StickerCatalogClient> catalog = std::move(_relayRuntime.stickerCatalog);
    try {
        if (blob) {
            blob->close();
        }
    } catch (...) {
    }
    try {
        if (catalog) {
            catalog->close();
        }
    } catch (...) {
    }
}

QCoro::Task<void> ConnectivityService::_rebindRelayRuntimeForCurrentIdentity(PreferencesStore& prefs)
{
    QPointer<ConnectivityService> self(this);
    const QString deviceId = _host.connectivityDeviceId();
    const QString profileId = _host.connectivityProfileId();
    if (_service.transportBlocked || !_host.connectivityStore() || deviceId.isEmpty() || profileId.isEmpty()
        || profileId.startsWith(QStringLiteral("LOCAL-"))) {
        co_return;
    }
    // The same identity keeps its session; the watchdog reconnects it.
    if (_relay() && _relayRuntime.deviceId == deviceId && _relayRuntime.profileId == profileId) {
        co_return;
    }
    if (std::shared_ptr<RelaySession> old = std::move(_relay())) {
        try {
            QCoro::Task<void> closing = old->close();
            old.reset();
            co_await std::move(closing);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    _closeRelayCompanions();
    _writeBackgroundFetchUrls(prefs);

    _relay() = _makeRelaySession(prefs, AppPackageInfo::buildNumberFromEnv());
    _kickRelayOutbox();
    _createRelayCompanions();
    if (_host.connectivityKeys() && !_host.connectivityHasSessionManagers()) {
        _host.connectivityCreateSessionManagers();
    }

    // Online once the relay answers the greeting (its connection event); a
    // failed connect leaves it offline for the watchdog.
    const std::weak_ptr<RelaySession> current = _relay();
    try {
        QCoro::Task<void> connecting = _relay()->connect();
        co_await std::move(connecting);
    } catch (...) {
        if (self && _relay() && current.lock() == _relay()) {
            _service.relayOnline = false;
        }
    }
}

QCoro::Task<void> ConnectivityService::_ensureForegroundRatchetLease()
{
    if (_host.connectivityBackgroundRuntime() || !_host.connectivityStore()) {
        co_return;
    }
    QPointer<ConnectivityService> self(this);
    Scheduler& scheduler = _ctx.scheduler();
    int64_t now = _ctx.clock().nowMs();
    if (now < _service.foregroundLeaseUntilMs) {
        co_return;
    }
    for (int attempt = 0; attempt < kLeaseTries; ++attempt) {
        bool granted = false;
        try {
            granted = co_await _host.connectivityStore()->kv().acquireDecryptLease(
                QStringLiteral("main"), now, kForegroundLeaseMs);
        } catch (...) {
        }
        if (!self || !_host.connectivityStore()) {
            co_return;
        }
        if (granted) {
            _service.foregroundLeaseUntilMs = now + kForegroundLeaseMs;
            co_return;
        }
        co_await scheduler.sleep(kLeaseRetryMs);
        if (!self || !_host.connectivityStore()) {
            co_return;
        }
        now = _ctx.clock().nowMs();
    }
    // The background pass holds it for good: take it over.
    try {
        co_await _host.connectivityStore()->kv().forceDecryptLease(now);
        if (self) {
            _service.foregroundLeaseUntilMs = now + kForegroundLeaseMs;
        }
    } catch (...) {
    }
    if (self) {
        _ctx.diag().event(
            QStringLiteral("db"), QStringLiteral("fg_lease_contended"), {{QStringLiteral("taken_over"), true}});
    }
}

} // namespace quorvell
