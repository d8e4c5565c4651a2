#pragma once

#include "server_config/feature_share_flags.h"
#include "transport/relay_http_records.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class AppDb;
class PreferencesStore;

// What the reliability service asks of the controller, as it stands at the
// time of the call.
class ReliabilityHost {
public:
    virtual ~ReliabilityHost() = default;

    // Null while the store is closed.
    virtual AppDb* reliabilityStore() = 0;
    // The plain preferences (only to carry an old value into the store).
    virtual PreferencesStore* reliabilityPreferences() = 0;
    virtual QString reliabilityOwnDeviceId() const = 0;
    virtual QString reliabilityOwnProfileId() const = 0;
    virtual bool reliabilityIsOwnDevice(const QString& deviceId) const = 0;
    // The ratchet session manager exists, so sealing is possible.
    virtual bool reliabilityCanSeal() const = 0;
    virtual bool reliabilityHasRelayClient() const = 0;
    // The controller of the push-woken background fetch: no flush, no pings,
    // no ledger.
    virtual bool reliabilityInBackground() const = 0;
    virtual bool reliabilityTransportBlocked() const = 0;
    virtual bool reliabilityIsDemoConvo(const QString& id) const = 0;
    virtual bool reliabilityHeal1On(Heal1Feature feature) const = 0;
    virtual bool reliabilityClient3On(Client3Feature feature) const = 0;
    virtual bool reliabilityClient2On(Client2Feature feature) const = 0;
    // The relay's WebSocket is up or it answered over HTTP.
    virtual bool reliabilityRelayOnline() const = 0;
    // How long one quarantine replay pass may run; none without a limit.
    virtual std::optional<int64_t> reliabilityReplayBudgetMs() const = 0;
    // Offers a quarantined envelope to the delivery handler again; true
    // when it opened and was applied.
    virtual QCoro::Task<bool> reliabilityReplayEnvelope(QString msgId, QString ciphertextB64, int64_t parkedAtMs) = 0;
    virtual QCoro::Task<void> reliabilityRefreshContactDevices(QString profileId) = 0;
    // The relay's last word on every peer's devices, in cache order.
    virtual std::vector<RelayDeviceLiveness> reliabilityDeviceLiveness() const = 0;
    // The owner profile of a device (signed lookup or the store); none when
    // unknown.
    virtual QCoro::Task<std::optional<QString>> reliabilityResolveProfileForDevice(QString deviceId) = 0;
    virtual void reliabilityConversationsChanged() = 0;
    virtual void reliabilityKickOutbox() = 0;
};

} // namespace quorvell
