#pragma once

// The controller's own runtime state, one struct per concern. Every field
// lives on the interface thread only; times are milliseconds since the epoch
// (0 = never).

#include "connectivity/service_state.h"
#include "server_config/flag_families.h"
#include "transport/service_health_status.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

enum class AuthFlowState {
    unauthenticated,
    qrSessionPending,
    qrScannedWaitConfirm,
    bundleApplying,
    authenticated,
    authError
};
QString toText(AuthFlowState state);

// Identity and authentication.
struct IdentityState {
    bool deviceIdMintedThisLaunch = false;
    bool backgroundInboundRuntime = false;
    std::optional<QString> stateLossReasonThisLaunch;
    std::optional<QString> deviceId;
    std::optional<QString> profileId;
    bool desktopAuthRequired = false;
    // The account no longer lists this computer (until an identity repair).
    bool currentDeviceRemoved = false;
    AuthFlowState authFlowState = AuthFlowState::unauthenticated;
    std::optional<QString> authFlowFailure;
    std::optional<QString> authFlowError;
};

// Start-up bookkeeping: the stopwatch runs on the runtime's clock, so a test
// in virtual time sees the phases its timers took.
struct StartupState {
    bool stopwatchRunning = false;
    int64_t stopwatchStartUs = 0;
    int64_t lastMarkUs = 0;
    QStringList traceParts;
    // Every phase marked during the last init, in order (slow or not).
    QStringList phases;
    int64_t readyAtMs = 0;
};

} // namespace quorvell
