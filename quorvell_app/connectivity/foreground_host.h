#pragma once

// What the foreground service asks of the account it works for: the service
// state the interface shows, the relay session, the families whose parked
// work is flushed on a switch, and the key server's health. The session (for
// now the controller) answers; tests answer with a small fake.

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

class KeysClient;

class ForegroundHost {
public:
    virtual ~ForegroundHost() = default;

    // ---- The service state ----
    virtual bool appInForeground() const = 0;
    virtual void storeAppInForeground(bool visible) = 0;
    virtual bool preferencesOpen() const = 0;
    // The relay refuses this build: nothing is sent or fetched.
    virtual bool transportBlocked() const = 0;
    // The watchdog is checking the servers (a recheck would race it).
    virtual bool watchdogBusy() const = 0;
    virtual bool keysOnline() const = 0;
    virtual void storeKeysOnline(bool online) = 0;
    virtual std::optional<QString> startupWarning() const = 0;
    // Raises "service".
    virtual void serviceChanged() = 0;

    // ---- The window switch ----
    // Tells the lock manager the window was shown or hidden.
    virtual void lifecycleChanged(bool visible) = 0;
    virtual void startForegroundLocalRefreshes() = 0;
    virtual void startPushWakeSync() = 0;
    // The inbox pump paces itself after a return to the foreground.
    virtual void noteResumed(int64_t nowMs) = 0;
    // Announces presence at once as the window hides.
    virtual void startPresenceHeartbeat() = 0;
    // Whether the relay stays connected while the window is hidden.
    virtual bool backgroundConnectionEnabled() = 0;

    // ---- The relay session ----
    virtual bool relayBound() const = 0;
    virtual bool relayOnline() const = 0;
    // A reconnect through the relay client's back-off.
    virtual void requestRelayReconnect() = 0;
    // The same after a short delay, merged with other kicks.
    virtual void scheduleRelayReconnectKick() = 0;
    // Disconnects the bound session (errors ignored) and, if it is still the
    // bound one, shows the relay offline.
    virtual QCoro::Task<void> disconnectRelayForBackground() = 0;
    // The bound session's outbox pump; only while relayBound().
    virtual QCoro::Task<void> pumpRelayOutbox() = 0;

    // ---- Parked outbound work ----
    // Queued receipts sealed for their peers; a failure leaves them queued.
    virtual QCoro::Task<void> flushPendingReceipts() = 0;
    // Sends parked while their peers had no known device.
    virtual bool hasParkedSends() const = 0;
    virtual QCoro::Task<void> retryParkedSends() = 0;
    virtual QCoro::Task<void> flushParkedReadWatermarks() = 0;
    virtual QCoro::Task<void> flushQueuedNacks() = 0;

    // ---- The key server ----
    // None before the client is made.
    virtual KeysClient* keysClient() = 0;
    // Sets this device's keys up on the key server; true when they are.
    virtual QCoro::Task<bool> ensureKeysSetup() = 0;
    virtual void maybeClearStartupWarning() = 0;

    // ---- Network changes ----
    // Downloads held back on a cellular-only network may start.
    virtual void releaseDeferredAutoDownloads() = 0;
};

} // namespace quorvell
