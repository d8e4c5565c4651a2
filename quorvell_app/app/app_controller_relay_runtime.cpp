// The relay runtime of the current identity: the two ratchet session
// managers, the relay session and its companions (the blob and sticker
// catalog clients), rebuilt when the identity changes; and the decrypt lease
// taken before inbound decryption.

#include "app/app_controller.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/device_keys.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_sessions.h"
#include "transport/blob_client.h"
#include "transport/sticker_catalog_client.h"
#include "version/app_package_info.h"

#include <QUrl>

namespace quorvell {

namespace {
constexpr int kLeaseTries = 30;
constexpr int64_t kLeaseRetryMs = 100;
} // namespace

int64_t AppController::_ratchetLiveSkipJump() const
{
    return _flags.multidevice.ratchetJumpFor();
}

void AppController::_createRatchetManagers()
{
    if (!_db) {
        return;
    }
    if (!_ratchetV1) {
        _ratchetV1 = std::make_unique<RatchetSessionManagerV1>(_db->sessions(), DeviceKeys::create(_ctx));
    }
    _createRatchetSessionManager();
    if (_ratchetV3) {
        _ratchetV3->setLiveSkipJump(_ratchetLiveSkipJump());
    }
}

void AppController::_createRelayCompanions()
{
    _closeRelayCompanions();
    const QString deviceId = _identity.deviceId.value_or(QString()).trimmed();
    const QString profileId = _identity.profileId.value_or(QString()).trimmed();
    _relayRuntime.blob = std::make_unique<BlobClient>(_ctx, QUrl(relayHttpBaseUrl()), deviceId,
        DeviceKeys::create(_ctx), profileId, AppPackageInfo::buildNumberFromEnv());
    QString catalogBase = relayHttpBaseUrl();
    if (!catalogBase.endsWith(QLatin1Char('/'))) {
        catalogBase += QLatin1Char('/');
    }
    _relayRuntime.stickerCatalog = std::make_unique<StickerCatalogClient>(_ctx, catalogBase);
    // The attachment service over the blob client and the cosmetics catalog
    // address come with their families.
}

void AppController::_closeRelayCompanions()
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

QCoro::Task<void> AppController::_rebindRelayRuntimeForCurrentIdentity(PreferencesStore& prefs)
{
    QPointer<AppController> self(this);
    const QString deviceId = _identity.deviceId.value_or(QString()).trimmed();
    const QString profileId = _identity.profileId.value_or(QString()).trimmed();
    if (_service.transportBlocked || !_db || deviceId.isEmpty() || profileId.isEmpty()
        || profileId.startsWith(QStringLiteral("LOCAL-"))) {
        co_return;
    }
    // The same identity keeps its session; the watchdog reconnects it.
    if (_relay && _relayRuntime.deviceId == deviceId && _relayRuntime.profileId == profileId) {
        co_return;
    }
    if (std::shared_ptr<RelaySession> old = std::move(_relay)) {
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

    _relay = _makeRelaySession(prefs, AppPackageInfo::buildNumberFromEnv());
    _kickRelayOutbox();
    _createRelayCompanions();
    if (_keys && (!_ratchetV1 || !_ratchetV3)) {
        _createRatchetManagers();
    }

    // Online once the relay answers the greeting (its connection event); a
    // failed connect leaves it offline for the watchdog.
    const std::weak_ptr<RelaySession> current = _relay;
    try {
        QCoro::Task<void> connecting = _relay->connect();
        co_await std::move(connecting);
    } catch (...) {
        if (self && _relay && current.lock() == _relay) {
            _service.relayOnline = false;
        }
    }
}

QCoro::Task<void> AppController::_ensureForegroundRatchetLease()
{
    if (_identity.backgroundInboundRuntime || !_db) {
        co_return;
    }
    QPointer<AppController> self(this);
    Scheduler& scheduler = _ctx.scheduler();
    int64_t now = _ctx.clock().nowMs();
    if (now < _service.foregroundLeaseUntilMs) {
        co_return;
    }
    for (int attempt = 0; attempt < kLeaseTries; ++attempt) {
        bool granted = false;
        try {
            granted = co_await _db->kv().acquireDecryptLease(QStringLiteral("main"), now, kForegroundLeaseMs);
        } catch (...) {
        }
        if (!self || !_db) {
            co_return;
        }
        if (granted) {
            _service.foregroundLeaseUntilMs = now + kForegroundLeaseMs;
            co_return;
        }
        co_await scheduler.sleep(kLeaseRetryMs);
        if (!self || !_db) {
            co_return;
        }
        now = _ctx.clock().nowMs();
    }
    // The background pass holds it for good: take it over.
    try {
        co_await _db->kv().forceDecryptLease(now);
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
