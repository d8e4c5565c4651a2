#pragma once

// What the session's connectivity service reaches of the controller: what is
// made at start-up (the store, the key-server client, the relay session and
// the session managers), the identity and the server addresses, the inbound
// path's delivery callback, sending's receipt flush and the start-up steps of
// the families still in the controller.

#include "app/app_controller.h"

#include "connectivity/connectivity_host.h"

namespace quorvell {

struct AppController::ConnectivityWiring final : ConnectivityHost {
    explicit ConnectivityWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* connectivityStore() override;
    PreferencesStore& connectivityPreferences() override;
    std::shared_ptr<PreferencesStore> connectivitySharedPreferences() override;
    std::unique_ptr<KeysClient>& connectivityKeys() override;
    std::shared_ptr<RelaySession>& connectivityRelay() override;
    std::unique_ptr<RelaySession> connectivityMakeRelayClientSession(RelayClientConfig config,
        std::function<void(RelaySession*, bool)> onConnectionChanged, std::function<void()> onFirstDrain,
        std::function<void(RelayClient&)> tune) override;

    QString connectivityDeviceId() const override;
    QString connectivityProfileId() const override;
    bool connectivityBackgroundRuntime() const override;
    bool connectivityDisposed() const override;
    QString connectivityKeysBaseUrl() const override;
    QString connectivityRelayHttpBaseUrl() const override;
    QString connectivityRelayWsUrl() const override;
    int64_t connectivityReadyAtMs() const override;
    void connectivityRaiseChange(const char* what) override;
    void connectivityStartupMark(const QString& phase) override;

    QCoro::Task<bool> connectivityHandleDelivered(QString msgId, QString ciphertextB64) override;
    bool connectivityTakeEnvelopeKept(const QString& msgId) override;
    QCoro::Task<void> connectivityFlushReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> relay) override;
    QCoro::Task<void> connectivityWatchdogProfileSteps(bool keysHealthy) override;
    QCoro::Task<void> connectivityWatchdogReliabilitySteps(bool keysHealthy) override;
    QCoro::Task<void> connectivityRecoveryTickStep(QString step) override;
    QCoro::Task<void> connectivityRecoverClosedStore(QString source) override;

    bool connectivityCanStartAuthenticatedRuntime() const override;
    bool connectivityShouldBootstrapAuthenticatedRuntime() const override;
    void connectivityUpdateAuthFlowState() override;
    void connectivityApplyUnauthenticatedMode(std::optional<QString> warning) override;
    QCoro::Task<void> connectivityPersistServerBindingIfMissing(PreferencesStore& prefs) override;
    QCoro::Task<bool> connectivityEnsureKeysSetup(
        bool allowCreateProfile, bool allowMissingCurrentDeviceRepair) override;
    QCoro::Task<void> connectivityMaybeRunAutoSafeBackup(bool force) override;
    bool connectivityIsRelinkRequired(const std::exception& error) const override;
    QCoro::Task<void> connectivityCheckDesktopStillLinked() override;
    QCoro::Task<std::optional<bool>> connectivityDeviceListedOnKeys() override;
    bool connectivityHasSessionManagers() const override;
    void connectivityCreateSessionManagers() override;

    AppController& c;
};

} // namespace quorvell
