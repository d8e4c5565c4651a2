// Relay binding: the relay session of the current identity, its callbacks
// (connection changes, server errors, first drain, catch-up progress) and
// the kicks other families use to pump the relay's inbox and outbox.

#include "app/app_controller.h"
#include "app/relay_client_session.h"
#include "session/account_session.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/primitives.h"
#include "security/device_keys.h"
#include "transport/keys_client.h"

#include <QRandomGenerator>
#include <QUrl>

#include <stdexcept>

namespace quorvell {

namespace {
constexpr int64_t kRelayServerErrorGapMs = 30'000;
const QString kRelayNextSeqKey = QStringLiteral("relay_next_seq");
} // namespace

std::unique_ptr<RelaySession> AppController::_makeRelaySession(PreferencesStore& prefs, const QString& clientBuild)
{
    QPointer<AppController> self(this);
    std::shared_ptr<PreferencesStore> prefsRef = _prefs;
    Q_UNUSED(prefs);

    RelayClientConfig config;
    config.db = _db.get();
    config.deviceId = _identity.deviceId.value_or(QString()).trimmed();
    config.deviceKeys = DeviceKeys::create(_ctx);
    config.httpBaseUrl = QUrl(relayHttpBaseUrl());
    config.wsUrl = QUrl(relayWsUrl());
    config.profileId = _identity.profileId.value_or(QString()).trimmed();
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
        // Not handled while the controller is gone: the relay keeps it.
        if (!self) {
            co_return false;
        }
        // The relay client drops the journal row with its seen mark.
        const bool handled
            = co_await self->_handleDelivered(std::move(msgId), std::move(ciphertextB64), false, 0, true);
        co_return handled;
    };
    config.takeKeptForLater = [self](const QString& msgId) { return self && self->_router->takeEnvelopeKept(msgId); };
    config.onServerError = [self](QString code, QString message) {
        if (self) {
            self->_onRelayServerError(code, message);
        }
    };
    config.responseKeys = [keys = &_session->resources().relayResponseKeys] { return keys->keys(); };
    config.random = [](int64_t bound) {
        return bound <= 0 ? int64_t{0} : static_cast<int64_t>(QRandomGenerator::global()->bounded(quint64(bound)));
    };

    auto session = std::make_unique<RelayClientSession>(
        _ctx, std::move(config),
        [self](RelaySession* s, bool online) {
            if (self) {
                self->_handleRelayConnectionChanged(s, online);
            }
        },
        [self] {
            if (self) {
                self->_raiseChange(kServiceChange);
            }
        });
    RelayClient& client = session->client();
    client.readyAtMsProvider = [self] { return self ? self->_startup.readyAtMs : int64_t{0}; };
    // This device's bucket, as when a configuration is applied later.
    client.forceInboxSingleFlight = _config->client2On(Client2Feature::wakeSingleFlight);
    // Inbox catch-up: numbers an HTTP pull reported absent may be skipped,
    // gaps go to an HTTP pull from the first drain on, and the buffered count
    // is published for the interface's re-query throttle.
    client.inboxCatchUpAllowed = [] { return true; };
    client.inboxCatchUpMode = true;
    client.onCatchUpRemaining = [self](int64_t remaining) {
        if (self && self->_service.catchUpPending != remaining) {
            self->_service.catchUpPending = remaining;
            Q_EMIT self->catchUpPendingChanged(remaining);
        }
    };
    return session;
}

void AppController::_writeBackgroundFetchUrls(PreferencesStore& prefs)
{
    prefs.setString(QStringLiteral("bg_fetch_relay_http_base_url"), relayHttpBaseUrl());
    prefs.setString(QStringLiteral("bg_fetch_keys_http_base_url"), keysBaseUrl());
}

void AppController::_handleRelayConnectionChanged(RelaySession* session, bool online)
{
    if (_disposed || session == nullptr || session != _relay.get()) {
        return;
    }
    _service.relayOnline = online;
    _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("conn"), {{QStringLiteral("online"), online}});
    if (online) {
        // The relay answered the greeting, so it is reachable as well.
        _service.relayHttpReachable = true;
        _kickRelayOutbox(_relay);
        _kickRelayInbox(_relay);
    }
    Q_EMIT relayConnectionChanged(online);
    _maybeClearStartupWarning();
    _raiseChange(kServiceChange);
}

void AppController::_onRelayServerError(const QString& code, const QString& message)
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

void AppController::requestUrgentRelayReconnect()
{
    const std::shared_ptr<RelaySession> relay = _relay;
    if (!relay) {
        return;
    }
    _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("urgent_reconnect_requested"));
    try {
        relay->markWsStaleAndReconnect(true);
    } catch (...) {
    }
}

QCoro::Task<void> AppController::forceDesktopInboxBackfill()
{
    if (_service.transportBlocked || !_relay) {
        co_return;
    }
    try {
        QCoro::Task<void> pull = _relay->pumpInbox(true);
        co_await std::move(pull);
    } catch (...) {
    }
}

QCoro::Task<void> AppController::_kickRelayOutboxAndWait(int64_t timeoutMs)
{
    if (!_relay) {
        co_return;
    }
    try {
        QCoro::Task<void> work = _flushPendingReceiptsAndPumpOutbox(_relay);
        co_await awaitWithTimeout(_ctx.scheduler(), std::move(work), timeoutMs);
    } catch (...) {
    }
}

QCoro::Task<void> AppController::forceOutboxPump()
{
    QPointer<AppController> self(this);
    if (!_relay) {
        co_return;
    }
    co_await _kickRelayOutboxAndWait(15'000);
    if (self) {
        _raiseChange(kConversationsChange);
    }
}

bool AppController::inboundFirstDrainDone() const
{
    return _relay && _relay->inboundFirstDrainDone();
}

QString AppController::relayWsLifecycleSummary() const
{
    return _relay ? _relay->wsLifecycleSummary() : QString();
}

QCoro::Task<void> AppController::_closeRuntimeNetworkClientsForDiscard()
{
    std::shared_ptr<RelaySession> relay = std::move(_relay);
    std::unique_ptr<KeysClient> keys = std::move(_keys);
    _closeRelayCompanions();
    if (relay) {
        try {
            co_await relay->close();
        } catch (...) {
        }
    }
    if (keys) {
        try {
            keys->close();
        } catch (...) {
        }
    }
}

bool AppController::_hasOutgoingTransportRuntime() const
{
    return _db != nullptr && !_identity.deviceId.value_or(QString()).trimmed().isEmpty() && _keys != nullptr
        && _relay != nullptr;
}

void AppController::_throwIfTransportBlocked() const
{
    if (!_service.transportBlocked) {
        return;
    }
    const QString reason = _service.transportBlockedReason.value_or(QString());
    throw std::logic_error(
        (reason.isEmpty() ? QStringLiteral("Transport blocked by policy") : reason).toUtf8().toStdString());
}

QString AppController::relayRef(const QString& id)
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
