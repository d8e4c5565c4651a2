#pragma once

// What the transport paths and foreground services reach of the controller:
// the preferences, the server addresses, the key-server client and its
// health, the relay session, the service state the interface shows, and the
// families whose parked work a switch to the foreground or background flushes.

#include "app/app_controller.h"

#include "connectivity/foreground_host.h"
#include "connectivity/transport_paths_host.h"

namespace quorvell {

struct AppController::PathsWiring final : TransportPathsHost, ForegroundHost {
    explicit PathsWiring(AppController& controller)
        : c(controller)
    {
    }

    // ---- TransportPathsHost ----
    PreferencesStore* transportPreferences() override;
    PreferencesStore& transportOpenPreferences() override;
    QString transportKeysBaseUrl() const override;
    QString transportRelayHttpBaseUrl() const override;
    KeysClient* transportKeysClient() override;
    RelayHttpApi* transportRelayHttpApi() override;
    void transportSettingChanged(const QString& key) override;

    // ---- ForegroundHost ----
    bool appInForeground() const override;
    void storeAppInForeground(bool visible) override;
    bool preferencesOpen() const override;
    bool transportBlocked() const override;
    bool watchdogBusy() const override;
    bool keysOnline() const override;
    void storeKeysOnline(bool online) override;
    std::optional<QString> startupWarning() const override;
    void serviceChanged() override;
    void lifecycleChanged(bool visible) override;
    void startForegroundLocalRefreshes() override;
    void startPushWakeSync() override;
    void noteResumed(int64_t nowMs) override;
    void startPresenceHeartbeat() override;
    bool backgroundConnectionEnabled() override;
    bool relayBound() const override;
    bool relayOnline() const override;
    void requestRelayReconnect() override;
    void scheduleRelayReconnectKick() override;
    QCoro::Task<void> disconnectRelayForBackground() override;
    QCoro::Task<void> pumpRelayOutbox() override;
    QCoro::Task<void> flushPendingReceipts() override;
    bool hasParkedSends() const override;
    QCoro::Task<void> retryParkedSends() override;
    QCoro::Task<void> flushParkedReadWatermarks() override;
    QCoro::Task<void> flushQueuedNacks() override;
    KeysClient* keysClient() override;
    QCoro::Task<bool> ensureKeysSetup() override;
    void maybeClearStartupWarning() override;
    void releaseDeferredAutoDownloads() override;

    AppController& c;
};

} // namespace quorvell
