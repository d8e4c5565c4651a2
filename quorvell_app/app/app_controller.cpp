#include "app/app_controller.h"
#include "app/network_reachability.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "ratchet/decrypt_worker.h"
#include "server_config/server_config_repository.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "transport/blob_client.h"
#include "transport/keys_client.h"
#include "transport/sticker_catalog_client.h"
#include "transport/transport_paths.h"

#include <QUuid>

namespace quorvell {

namespace {

// The store's local-state hook of a runtime: the most recently constructed
// controller of that runtime sees the store's local-state changes.
struct LocalStateHook {
    QPointer<AppController> current;
};

} // namespace

QString toText(AuthFlowState state)
{
    switch (state) {
    case AuthFlowState::unauthenticated:
        return QStringLiteral("unauthenticated");
    case AuthFlowState::authenticated:
        return QStringLiteral("authenticated");
    case AuthFlowState::authError:
        return QStringLiteral("authError");
    }
    return QStringLiteral("unauthenticated");
}

QHash<QString, QString> SettingsState::defaultPrivacyAudience()
{
    const QString contacts = QStringLiteral("contacts");
    const QString everyone = QStringLiteral("everyone");
    return {{QStringLiteral("last_seen"), contacts}, {QStringLiteral("photo"), contacts},
        {QStringLiteral("forwards"), contacts}, {QStringLiteral("calls"), contacts},
        {QStringLiteral("voice_messages"), everyone}, {QStringLiteral("messages"), everyone}};
}

AppController::AppController(RuntimeContext& ctx, QObject* parent)
    : QObject(parent)
    , _ctx(ctx)
    , _changed(std::make_unique<ChangeHub>())
    , _security(std::make_unique<AppSecurityManager>(ctx))
    , _decryptWorker(std::make_unique<DecryptWorker>(ctx))
    , _pumpTimer(ctx.scheduler())
    , _heartbeatTimer(ctx.scheduler())
    , _serviceWatchdogTimer(ctx.scheduler())
    , _quarantineRecoverySweepTimer(ctx.scheduler())
    , _desktopKeysPulseTimer(ctx.scheduler())
    , _relayReconnectKickTimer(ctx.scheduler())
    , _changedCoalesceTimer(ctx.scheduler())
    , _messageStateChangedTimer(ctx.scheduler())
    , _listCacheInvalidateTimer(ctx.scheduler())
    , _disappearingSweepTimer(ctx.scheduler())
    , _stickerCatalogSyncTimer(ctx.scheduler())
    , _supportBadgeTimer(ctx.scheduler())
    , _typingSweepTimer(ctx.scheduler())
    , _foregroundPushPumpTimer(ctx.scheduler())
{
    const int64_t now = ctx.clock().nowMs();
    _service.foregroundSinceMs = now;
    _recovery.healGateOpenedAtMs = now;
    _stickers.stickerCatalogSyncDueAtMs = now;
    _attachments.downloadPartTag = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);

    // The store's local-state changes reach the newest controller of this
    // runtime only.
    ctx.slot<LocalStateHook>().current = this;
    connect(&ctx.changes(), &ChangeHub::changed, this, &AppController::_onRuntimeChanges);
    // The controller's own change events drop the conversation-list cache.
    connect(_changed.get(), &ChangeHub::changed, this, &AppController::_onChanged);
    // Lock state changes reach the interface through the same notification.
    connect(_security.get(), &AppSecurityManager::changed, this, &AppController::_addChange);
}

AppController::~AppController() = default;

void AppController::_addChange()
{
    // The background fetch's controller has no interface to tell.
    if (_identity.backgroundInboundRuntime) {
        return;
    }
    _changed->add();
}

void AppController::_onChanged(const QList<Change>&)
{
    ++_changedCount;
    _scheduleListConversationsCacheInvalidation();
}

void AppController::_onRuntimeChanges(const QList<Change>& changes)
{
    if (_ctx.slot<LocalStateHook>().current != this) {
        return;
    }
    for (const Change& change : changes) {
        if (change.what == QLatin1String(AppDb::kLocalStateChange)) {
            bumpConvoPreviewEpochForState(change.id);
        }
    }
}

void AppController::_emitChangedCoalesced()
{
    if (_changedCoalesceTimer.isActive()) {
        return;
    }
    _changedCoalesceTimer.startSingleShot(kChangedCoalesceMs, [this] { _changed->add(); });
}

void AppController::_emitMessageStateChangedSoon()
{
    if (_identity.backgroundInboundRuntime || _messageStateChangedTimer.isActive()) {
        return;
    }
    _messageStateChangedTimer.startSingleShot(kMessageStateChangedMs, [this] { _changed->add(); });
}

void AppController::bumpConvoPreviewEpochForState(const QString& convoId)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        return;
    }
    _cache.convoPreviewEpochs[id] = _cache.convoPreviewEpochs.value(id) + 1;
    _emitMessageStateChangedSoon();
}

void AppController::_dropListConversationsCache()
{
    _cache.listConversationsCached = false;
    _cache.listConversationsCachedAtMs = 0;
    _convoList.cache.reset();
    _convoList.cacheAtMs = 0;
}

void AppController::_scheduleListConversationsCacheInvalidation()
{
    if (_cache.listCacheSelfEmit) {
        _cache.listCacheSelfEmit = false;
        return;
    }
    if (!_cache.listConversationsCached) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    const int64_t since = now - _cache.listCacheInvalidatedAtMs;
    if (since > 99 || since < 0) {
        _listCacheInvalidateTimer.cancel();
        _cache.listCacheInvalidatedAtMs = now;
        _dropListConversationsCache();
        return;
    }
    if (_listCacheInvalidateTimer.isActive()) {
        return;
    }
    _listCacheInvalidateTimer.startSingleShot(100 - since, [this] {
        _dropListConversationsCache();
        _cache.listCacheInvalidatedAtMs = _ctx.clock().nowMs();
        _cache.listCacheSelfEmit = true;
        _changed->add();
    });
}

QString AppController::profileId() const
{
    const QString id = _identity.profileId.value_or(QString()).trimmed();
    return id.isEmpty() ? QStringLiteral("unknown") : *_identity.profileId;
}

QString AppController::startupTrace() const
{
    return _startup.traceParts.isEmpty() ? QStringLiteral("—") : _startup.traceParts.join(QStringLiteral(", "));
}

} // namespace quorvell
