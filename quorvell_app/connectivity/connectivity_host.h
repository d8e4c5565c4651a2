#pragma once

// What the connectivity service asks of the account it works for: what is
// made at start-up (the store, the key-server client, the relay session and
// the session managers), the identity and the server addresses, the inbound
// path's delivery callback, sending's receipt flush and the start-up steps of
// other families. The session (for now the controller) answers; tests answer
// with a small fake.

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorvell {

class AppDb;
class KeysClient;
class PreferencesStore;
class RelayClient;
class RelaySession;
struct RelayClientConfig;

class ConnectivityHost {
public:
    virtual ~ConnectivityHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* connectivityStore() = 0;
    // The account's preferences (opened when asked first).
    virtual PreferencesStore& connectivityPreferences() = 0;
    // The same, shared with the relay session, which keeps its inbox
    // position there; null while nothing opened them.
    virtual std::shared_ptr<PreferencesStore> connectivitySharedPreferences() = 0;
    // The key-server client the account holds (empty before the network phase).
    virtual std::unique_ptr<KeysClient>& connectivityKeys() = 0;
    // The relay session the account holds; the other families use it too.
    virtual std::shared_ptr<RelaySession>& connectivityRelay() = 0;
    // Wraps a relay client made from `config` into the account's relay
    // session, over the outbox and inbox of the account's store; `tune` sets
    // the client's own switches before anything runs.
    virtual std::unique_ptr<RelaySession> connectivityMakeRelayClientSession(RelayClientConfig config,
        std::function<void(RelaySession*, bool)> onConnectionChanged, std::function<void()> onFirstDrain,
        std::function<void(RelayClient&)> tune)
        = 0;

    // This device's and its profile's ids, trimmed; empty while unknown.
    virtual QString connectivityDeviceId() const = 0;
    virtual QString connectivityProfileId() const = 0;
    // The push-woken background fetch's runtime: it takes no decrypt lease.
    virtual bool connectivityBackgroundRuntime() const = 0;
    // The account is being torn down: connection events and pump restarts
    // are ignored from then on.
    virtual bool connectivityDisposed() const = 0;
    // The servers this account is bound to.
    virtual QString connectivityKeysBaseUrl() const = 0;
    virtual QString connectivityRelayHttpBaseUrl() const = 0;
    virtual QString connectivityRelayWsUrl() const = 0;
    // When start-up finished (0 while it runs).
    virtual int64_t connectivityReadyAtMs() const = 0;
    // Raises one of the controller's change topics.
    virtual void connectivityRaiseChange(const char* what) = 0;
    // Marks a start-up phase in the start-up trace.
    virtual void connectivityStartupMark(const QString& phase) = 0;

    // The inbound path: an envelope the relay delivered; true = acknowledge
    // (the relay client drops its journal row with the seen mark).
    virtual QCoro::Task<bool> connectivityHandleDelivered(QString msgId, QString ciphertextB64) = 0;
    // Whether the inbound path kept the envelope for a handler not there yet.
    virtual bool connectivityTakeEnvelopeKept(const QString& msgId) = 0;
    // Sending: the queued receipts, then the given session's outbox pump.
    virtual QCoro::Task<void> connectivityFlushReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> relay) = 0;
    // The watchdog's delivery reliability steps.
    // The profiles' watchdog steps: own record refresh and publish,
    // presence, the paced refresh of peers' records.
    virtual QCoro::Task<void> connectivityWatchdogProfileSteps(bool keysHealthy) = 0;
    virtual QCoro::Task<void> connectivityWatchdogReliabilitySteps(bool keysHealthy) = 0;
    // One step of the 90 s recovery tick: "quarantine" (the quarantine
    // recovery sweep), "silence" (the silence recovery sweep) or "nack" (the
    // NACK housekeeping).
    virtual QCoro::Task<void> connectivityRecoveryTickStep(QString step) = 0;
    // Reopens the store when it closed under the account.
    virtual QCoro::Task<void> connectivityRecoverClosedStore(QString source) = 0;

    // Start-up decisions of the account.
    virtual bool connectivityCanStartAuthenticatedRuntime() const = 0;
    virtual bool connectivityShouldBootstrapAuthenticatedRuntime() const = 0;
    // The authentication flow state once the network phase has run.
    virtual void connectivityUpdateAuthFlowState() = 0;
    // Signed-out desktop mode, with the warning to show.
    virtual void connectivityApplyUnauthenticatedMode(std::optional<QString> warning) = 0;
    virtual QCoro::Task<void> connectivityPersistServerBindingIfMissing(PreferencesStore& prefs) = 0;
    // Key setup of this device (publishing its keys, joining its profile).
    // allowCreateProfile: a profile may be made when none is usable.
    virtual QCoro::Task<bool> connectivityEnsureKeysSetup(bool allowCreateProfile, bool allowMissingCurrentDeviceRepair)
        = 0;
    // The automatic safe backup, when it is due (at once when forced).
    virtual QCoro::Task<void> connectivityMaybeRunAutoSafeBackup(bool force) = 0;
    // The failure says this computer must be linked again (its signed-out
    // mode was entered already).
    virtual bool connectivityIsRelinkRequired(const std::exception& error) const = 0;
    // Asks the key server about this device and signs the desktop out when
    // it was unlinked; never fails.
    virtual QCoro::Task<void> connectivityCheckDesktopStillLinked() = 0;
    // This device is among the profile's devices on the key server: none
    // when the list could not be read.
    virtual QCoro::Task<std::optional<bool>> connectivityDeviceListedOnKeys() = 0;
    // The ratchet session managers of the current identity.
    virtual bool connectivityHasSessionManagers() const = 0;
    virtual void connectivityCreateSessionManagers() = 0;
};

} // namespace quorvell
