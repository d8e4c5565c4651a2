// What the reliability service asks of the controller: the store, this
// device and its own devices, the session manager and relay as they stand,
// the heal rollout flags, the relay's word on peer devices, and the outbox
// kick. Also the service's place in the session and on the inbound path.

#include "app/app_controller.h"
#include "app/app_controller_connectivity_p.h"
#include "app/app_controller_store_p.h"

#include "core/preferences_store.h"
#include "inbound/inbound_service.h"
#include "session/account_session.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"

namespace quorvell {

struct AppController::ReliabilityWiring final : ReliabilityHost {
    explicit ReliabilityWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* reliabilityStore() override { return c._db.get(); }
    PreferencesStore* reliabilityPreferences() override { return c._prefs.get(); }
    QString reliabilityOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    QString reliabilityOwnProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    bool reliabilityIsOwnDevice(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }
    bool reliabilityCanSeal() const override { return c._ratchetV3 != nullptr; }
    bool reliabilityHasRelayClient() const override { return c._relayClient() != nullptr; }
    bool reliabilityInBackground() const override { return c._identity.backgroundInboundRuntime; }
    bool reliabilityTransportBlocked() const override { return c._service.transportBlocked; }
    bool reliabilityIsDemoConvo(const QString& id) const override { return _isDemoConvoId(id); }
    bool reliabilityHeal1On(Heal1Feature feature) const override { return c._config->heal1On(feature); }
    bool reliabilityClient3On(Client3Feature feature) const override { return c._config->client3On(feature); }
    bool reliabilityClient2On(Client2Feature feature) const override { return c._config->client2On(feature); }
    bool reliabilityRelayOnline() const override { return c._service.relayOnline || c._service.relayHttpReachable; }
    std::optional<int64_t> reliabilityReplayBudgetMs() const override
    {
        if (!c._ratchetV3 || !c._ratchetV3->limits().replay) {
            return std::nullopt;
        }
        return static_cast<int64_t>(c._ratchetV3->limits().replay->count());
    }
    QCoro::Task<bool> reliabilityReplayEnvelope(QString msgId, QString ciphertextB64, int64_t parkedAtMs) override
    {
        QCoro::Task<bool> replay
            = c._inboundService->_handleDelivered(std::move(msgId), std::move(ciphertextB64), true, parkedAtMs);
        co_return co_await std::move(replay);
    }
    QCoro::Task<void> reliabilityRefreshContactDevices(QString profileId) override
    {
        QCoro::Task<void> refresh = c._delivery->refreshContactDevices(std::move(profileId));
        co_await std::move(refresh);
    }
    std::vector<RelayDeviceLiveness> reliabilityDeviceLiveness() const override
    {
        std::vector<RelayDeviceLiveness> all;
        const auto& cache = c._delivery->activeDevicesCache();
        for (auto it = cache.cbegin(); it != cache.cend(); ++it) {
            all.insert(all.end(), it->devices.begin(), it->devices.end());
        }
        return all;
    }
    QCoro::Task<std::optional<QString>> reliabilityResolveProfileForDevice(QString deviceId) override
    {
        AppDb* db = c._db.get();
        if (!db) {
            co_return std::nullopt;
        }
        QPointer<AppController> self(&c);
        std::optional<QString> cached = co_await db->contacts().deviceProfileCached(deviceId);
        if (cached && !cached->trimmed().isEmpty()) {
            co_return cached;
        }
        if (!self) {
            co_return std::nullopt;
        }
        QCoro::Task<std::optional<QString>> lookup
            = self->_inboundService->handoffs().profiles->lookupProfileForDeviceAuthed(deviceId);
        co_return co_await std::move(lookup);
    }
    void reliabilityConversationsChanged() override { c._raiseChange(kConversationsChange); }
    void reliabilityKickOutbox() override { c._connectivity->_kickRelayOutbox(); }

    AppController& c;
};

void AppController::_addReliabilityService()
{
    _reliabilityWiring = std::make_unique<ReliabilityWiring>(*this);
    _reliability = &_session->add<ReliabilityService>(_ctx, *_reliabilityWiring, *_delivery, _config->flags());
    // The inbound path hands its receipts, pings and recovery notes over;
    // the other seams stay as they were set.
    InboundHandoffs handoffs = _inboundService->handoffs();
    handoffs.reliability = _reliability->inboundHandoff();
    _inboundService->setInboundHandoffs(std::move(handoffs));
}

void AppController::_wrapRelayEventsForReliability(
    std::function<void(RelaySession*, bool)>& onConnectionChanged, std::function<void()>& onFirstDrain)
{
    QPointer<AppController> self(this);
    onConnectionChanged = [self, inner = std::move(onConnectionChanged)](RelaySession* session, bool connected) {
        if (inner) {
            inner(session, connected);
        }
        if (connected && self && self->_reliability != nullptr) {
            self->_reliability->_drainSessionResetRetryQueue();
        }
    };
    onFirstDrain = [self, inner = std::move(onFirstDrain)] {
        if (self && self->_reliability != nullptr) {
            self->_reliability->_healGateMarkDrained();
        }
        if (inner) {
            inner();
        }
    };
}

// On the return to the foreground: the NACKs the background fetch queued.
QCoro::Task<void> AppController::_flushQueuedNacksV2()
{
    co_await _reliability->_flushQueuedNacksV2();
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityRecoveryTickStep(QString step)
{
    ReliabilityService* reliability = c._reliability;
    if (reliability == nullptr) {
        co_return;
    }
    if (step == u"quarantine") {
        co_await reliability->_runQuarantineRecoverySweep();
    } else if (step == u"nack") {
        co_await reliability->_runNackV2Housekeeping();
    }
    // Silence recovery has no step yet.
}

QCoro::Task<void> AppController::_loadHealThrottle()
{
    co_await _reliability->_loadHealThrottle();
}

// After the watchdog's connection, health and profile steps: the receipt
// flush, then the no-device queue while the key server answers.
QCoro::Task<void> AppController::_runWatchdogReliabilitySteps(bool keysHealthy)
{
    QPointer<AppController> self(this);
    co_await _reliability->_runWatchdogReliabilitySteps();
    if (!self) {
        co_return;
    }
    if (keysHealthy && !_delivery->noDeviceQueue().empty()) {
        co_await _delivery->_retryPendingNoDeviceSend();
    }
}

} // namespace quorvell
