// Relay binding: the relay session of the current identity, its callbacks
// (connection changes, server errors, first drain, catch-up progress) and
// the kicks other families use to pump the relay's inbox and outbox.

#include "connectivity/connectivity_service.h"
#include "connectivity/connectivity_host.h"
#include "connectivity/relay_session.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/primitives.h"
#include "security/device_keys.h"
#include "transport/blob_client.h"
#include "transport/relay_client.h"
#include "transport/relay_response_keys.h"
#include "transport/sticker_catalog_client.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>

#include <stdexcept>

namespace quorvell {

namespace {
constexpr int64_t kRelayServerErrorGapMs = 30'000;
const QString kRelayNextSeqKey = QStringLiteral("relay_next_seq");
} // namespace

ConnectivityService::ConnectivityService(
    RuntimeContext& ctx, ServiceState& service, ConfigService& config, ConnectivityHost& host)
    : _ctx(ctx)
    , _service(service)
    , _config(config)
    , _host(host)
    , _pumpTimer(ctx.scheduler())
    , _heartbeatTimer(ctx.scheduler())
    , _serviceWatchdogTimer(ctx.scheduler())
    , _quarantineRecoverySweepTimer(ctx.scheduler())
    , _desktopKeysPulseTimer(ctx.scheduler())
    , _relayReconnectKickTimer(ctx.scheduler())
{
}

ConnectivityService::~ConnectivityService() = default;

void ConnectivityService::stop()
{
    _cancelRuntimeTimers();
    _relayReconnectKickTimer.cancel();
}

std::shared_ptr<RelaySession>& ConnectivityService::_relay() const
{
    return _host.connectivityRelay();
}

std::unique_ptr<RelaySession> ConnectivityService::_makeRelaySession(
    PreferencesStore& prefs, const QString& clientBuild)
{
    QPointer<ConnectivityService> self(this);
    std::shared_ptr<PreferencesStore> prefsRef = _host.connectivitySharedPreferences();
    Q_UNUSED(prefs);

    RelayClientConfig config;
    config.deviceId = _host.connectivityDeviceId();
    config.deviceKeys = DeviceKeys::create(_ctx);
    config.httpBaseUrl = QUrl(_host.connectivityRelayHttpBaseUrl());
    config.wsUrl = QUrl(_host.connectivityRelayWsUrl());
    config.profileId = _host.connectivityProfileId();
    _relayRuntime.deviceId = config.deviceId;
    _relayRuntime.profileId = config.profileId;
    config.clientBuild = clientBuild;
    config.loadNextSeq = [prefsRef]() -> QCoro::Task<int64_t> {
        co_return prefsRef ? prefsRef->getInt(kRelayNextSeqKey).value_or(1) : 1;
    };
    config.persistNextSeq = [prefsRef](int64_t seq) -> QCoro::Task<void> {
        if (prefsRef) {
            prefsRef->setInt(kRelayNextSeqKey, seq);
        }
        co_return;
    };
    config.onDeliver = [self](QString msgId, QString ciphertextB64) -> QCoro::Task<bool> {
        // Not handled while the account is gone: the relay keeps it.
        if (!self) {
            co_return false;
        }
        // The relay client drops the journal row with its seen mark.
        const bool handled
            = co_await self->_host.connectivityHandleDelivered(std::move(msgId), std::move(ciphertextB64));
        co_return handled;
    };
    config.takeKeptForLater
        = [self](const QString& msgId) { return self && self->_host.connectivityTakeEnvelopeKept(msgId); };
    config.onServerError = [self](QString code, QString message) {
        if (self) {
            self->_onRelayServerError(code, message);
        }
    };
    config.responseKeys = [keys = &_config.relayResponseKeys()] { return keys->keys(); };
    config.random = [](int64_t bound) {
        return bound <= 0 ? int64_t{0} : static_cast<int64_t>(QRandomGenerator::global()->bounded(quint64(bound)));
    };

    auto onConnectionChanged = [self](RelaySession* s, bool online) {
        if (self) {
            self->_handleRelayConnectionChanged(s, online);
        }
    };
    auto onFirstDrain = [self] {
        if (self) {
            self->_host.connectivityRaiseChange(kServiceChange);
        }
    };
    // This device's bucket, as when a configuration is applied later.
    const bool singleFlight = _config.client2On(Client2Feature::wakeSingleFlight);
    auto tune = [self, singleFlight](RelayClient& client) {
        client.readyAtMsProvider = [self] { return self ? self->_host.connectivityReadyAtMs() : int64_t{0}; };
        client.forceInboxSingleFlight = singleFlight;
        // Inbox catch-up: numbers an HTTP pull reported absent may be
        // skipped, gaps go to an HTTP pull from the first drain on, and the
        // buffered count is published for the interface's re-query throttle.
        client.inboxCatchUpAllowed = [] { return true; };
        client.inboxCatchUpMode = true;
        client.onCatchUpRemaining = [self](int64_t remaining) {
            if (self && self->_service.catchUpPending != remaining) {
                self->_service.catchUpPending = remaining;
                Q_EMIT self->catchUpPendingChanged(remaining);
            }
        };
    };
    return _host.connectivityMakeRelayClientSession(
        std::move(config), std::move(onConnectionChanged), std::move(onFirstDrain), std::move(tune));
}

void ConnectivityService::_writeBackgroundFetchUrls(PreferencesStore& prefs)
{
    prefs.setString(QStringLiteral("bg_fetch_relay_http_base_url"), _host.connectivityRelayHttpBaseUrl());
    prefs.setString(QStringLiteral("bg_fetch_keys_http_base_url"), _host.connectivityKeysBaseUrl());
}

void ConnectivityService::_handleRelayConnectionChanged(RelaySession* session, bool online)
{
    if (_host.connectivityDisposed() || session == nullptr || session != _relay().get()) {
        return;
    }
    _service.relayOnline = online;
    _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("conn"), {{QStringLiteral("online"), online}});
    if (online) {
        // The relay answered the greeting, so it is reachable as well.
        _service.relayHttpReachable = true;
        _kickRelayOutbox(_relay());
        _kickRelayInbox(_relay());
    }
    Q_EMIT relayConnectionChanged(online);
    _maybeClearStartupWarning();
    _host.connectivityRaiseChange(kServiceChange);
}

void ConnectivityService::_onRelayServerError(const QString& code, const QString& message)
{
    if (code != u"auth_failed") {
        return;
    }
    const QString lower = message.toLower();
    if (!lower.contains(QStringLiteral("unknown device")) && !lower.contains(QStringLiteral("bad signature"))) {
        return;
    }
    if (_service.relayServerErrorHandling) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _service.relayServerErrorAtMs < kRelayServerErrorGapMs) {
        return;
    }
    _service.relayServerErrorAtMs = now;
    _service.relayServerErrorHandling = true;
    detach(_relayAuthRepair(), &_ctx.diag(), "relay_auth_repair");
}

void ConnectivityService::requestUrgentRelayReconnect()
{
    const std::shared_ptr<RelaySession> relay = _relay();
    if (!relay) {
        return;
    }
    _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("urgent_reconnect_requested"));
    try {
        relay->markWsStaleAndReconnect(true);
    } catch (...) {
    }
}

QCoro::Task<void> ConnectivityService::forceDesktopInboxBackfill()
{
    if (_service.transportBlocked || !_relay()) {
        co_return;
    }
    try {
        QCoro::Task<void> pull = _relay()->pumpInbox(true);
        co_await std::move(pull);
    } catch (...) {
    }
}

QCoro::Task<void> ConnectivityService::_kickRelayOutboxAndWait(int64_t timeoutMs)
{
    if (!_relay()) {
        co_return;
    }
    try {
        QCoro::Task<void> work = _host.connectivityFlushReceiptsAndPumpOutbox(_relay());
        co_await awaitWithTimeout(_ctx.scheduler(), std::move(work), timeoutMs);
    } catch (...) {
    }
}

QCoro::Task<void> ConnectivityService::forceOutboxPump()
{
    QPointer<ConnectivityService> self(this);
    if (!_relay()) {
        co_return;
    }
    co_await _kickRelayOutboxAndWait(15'000);
    if (self) {
        _host.connectivityRaiseChange(kConversationsChange);
    }
}

bool ConnectivityService::inboundFirstDrainDone() const
{
    return _relay() && _relay()->inboundFirstDrainDone();
}

QString ConnectivityService::relayWsLifecycleSummary() const
{
    return _relay() ? _relay()->wsLifecycleSummary() : QString();
}

void ConnectivityService::_throwIfTransportBlocked() const
{
    if (!_service.transportBlocked) {
        return;
    }
    const QString reason = _service.transportBlockedReason.value_or(QString());
    throw std::logic_error(
        (reason.isEmpty() ? QStringLiteral("Transport blocked by policy") : reason).toUtf8().toStdString());
}

QString ConnectivityService::relayRef(const QString& id)
{
    const QString trimmed = id.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("empty");
    }
    const QByteArray digest = crypto::sha256(trimmed.toUtf8());
    return QStringLiteral("sha256:") + QString::fromLatin1(digest.left(4).toHex()) + QStringLiteral(":len=")
        + QString::number(trimmed.size());
}

} // namespace quorvell
