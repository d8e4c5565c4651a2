#pragma once

// The signed server configuration of one account: the one-time bootstrap,
// the on-demand refresh, and the application of every flag family in a fixed
// order. The families this service keeps are read through flags(); the
// others are handed to the family that owns them through ConfigHost.
//
// The security switches are applied here too (config_service_security.cpp):
// prekey repetition until a session is confirmed, the handshake
// authentication switches kept in the store, sealing room messages with
// sender keys, and the relay's response-signing key with its enforcement.

#include "core/lifetime.h"
#include "server_config/feature_share_flags.h"
#include "server_config/flag_families.h"
#include "session/session_service.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;
class ServerConfigRepository;
class ServerConfigSource;
class RelayResponseKeys;
struct RatchetSessionSwitches;
struct RoomSenderKeySwitches;

// The rollout flag families as last applied (built-in defaults until the
// signed configuration is applied).
struct RolloutFlagsState {
    Rooms2Flags rooms2 = Rooms2Flags::defaults();
    MultideviceFlags multidevice = MultideviceFlags::defaults();
    CallFlags call = CallFlags::defaults();
    bool callE2eeRequired = false;
    bool callE2eeRequiredLoaded = false;
    DisappearingFlags disappearing = DisappearingFlags::defaults();
    MediaFlags media = MediaFlags::defaults();
    Client2Flags client2;
    Client3Flags client3;
    Heal1Flags heal1;
    Calls2Flags calls2;
    PrivacyFlags privacy = PrivacyFlags::defaults();
    StickerFlags sticker = StickerFlags::defaults();
    PrekeyFlags prekey = PrekeyFlags::defaults();
    ServerAuthFlags serverAuth = ServerAuthFlags::defaults();
    // Delivery reliability and identity rotation.
    bool nackEnabled = true;
    bool convergenceBackstopEnabled = true;
    bool identityRotationOnStateLossEnabled = false;
};

// What the configuration needs from the rest of the account, and the
// families it hands an applied block to.
class ConfigHost {
public:
    virtual ~ConfigHost() = default;
    // The account's ids, empty while there is none.
    virtual QString deviceId() const = 0;
    virtual QString profileId() const = 0;
    // The push-woken background runtime: it leaves the shared switches and
    // the background gate to the interface's runtime.
    virtual bool backgroundInboundRuntime() const = 0;
    // A refused server address blocks every fetch.
    virtual bool transportBlocked() const = 0;
    // None before the preferences are open.
    virtual PreferencesStore* preferences() = 0;
    // The store's key-value table; false while the store is not open.
    virtual bool localKvOpen() const = 0;
    virtual QCoro::Task<std::optional<QString>> localKvGet(QString key) = 0;
    virtual QCoro::Task<void> localKvSet(QString key, QString value) = 0;
    // Where the configuration is fetched (the key server); may throw.
    virtual std::shared_ptr<ServerConfigSource> configSource() = 0;

    // The families that follow an applied block.
    virtual void multideviceFlagsApplied(const MultideviceFlags& flags) = 0;
    virtual void client2FlagsApplied(const Client2Flags& flags) = 0;
    virtual void disappearingFlagsApplied() = 0;
    virtual void healThrottlePersistenceOn() = 0;
    virtual QCoro::Task<void> applyTransportFlags(const ServerConfigRepository& repository) = 0;
    // Every family applied (the transport report may go out).
    virtual void serverConfigApplied() = 0;
};

class ConfigService final : public SessionService {
public:
    static constexpr const char* kCallsE2eeSeenKey = "calls_e2ee_required_seen_v1";
    static constexpr const char* kBackgroundGateKey = "client3_bg_gate_v1";
    static constexpr const char* kIdentityRotationKey = "i1_rotation_enabled_v1";
    static constexpr int64_t kBackgroundGateMaxAgeMs = 259'200'000;
    // Prekey repetition until a session is confirmed, as built (the
    // server's rollout may turn it on).
    static constexpr bool kPrekeyUntilConfirmedBuiltIn = false;

    // The switches and the relay's response keys it sets belong to the
    // account's session and outlive the service.
    ConfigService(RuntimeContext& ctx, RatchetSessionSwitches& ratchetSwitches,
        RoomSenderKeySwitches& roomSenderKeySwitches, RelayResponseKeys& relayResponseKeys, ConfigHost& host);
    ~ConfigService() override;
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    const char* serviceName() const override { return "config"; }
    // The defaults are logged and the compare-and-swap switch settled, and
    // the identity rotation switch read back, before anything is opened.
    void startLocal() override;
    // Nothing is fetched or applied after it.
    void stop() override;

    // Fetches and applies the signed configuration once per session (key
    // setup starts it when the account's keys are ready).
    QCoro::Task<void> runServerConfigBootstrap();
    // Fetches and applies it again (none before the bootstrap made the repository).
    QCoro::Task<void> refreshServerConfigNow();
    // The repository the bootstrap made; none before.
    const ServerConfigRepository* repository() const { return _repository.get(); }
    // A repository made elsewhere (signed with other keys, fed by a test).
    void setRepositoryForTesting(std::unique_ptr<ServerConfigRepository> repository);

    const RolloutFlagsState& flags() const { return _flags; }
    // The keys the relay signs its answers with, as the last verified block
    // set them (the relay client reads them for every answer).
    const RelayResponseKeys& relayResponseKeys() const { return _relayResponseKeys; }
    // The applied call flags, end-to-end encryption required once the server required it.
    CallFlags callFlags() const;
    int64_t ratchetLiveSkipJump() const { return _flags.multidevice.ratchetJumpFor(); }
    bool client2On(Client2Feature feature) const;
    bool client3On(Client3Feature feature) const;
    bool heal1On(Heal1Feature feature) const;
    // The background isolate's reading of the gate: (cas, bgr), both false
    // when absent, malformed or older than 3 days.
    static std::pair<bool, bool> readClient3BackgroundGate(const PreferencesStore& prefs, int64_t nowMs);

private:
    // Applies every family of the repository in order (the security
    // switches, then the rollout families, then the transport's).
    QCoro::Task<void> _applyServerConfig();
    QCoro::Task<void> _refreshAndApplyServerConfig(QString failureEvent);
    void _applyReliabilityFlags(const ServerConfigRepository& repository);
    void _applyMultideviceFlags(const ServerConfigRepository& repository);
    QCoro::Task<void> _loadCallE2eeRequiredSticky();
    QCoro::Task<void> _applyCallFlags(const ServerConfigRepository& repository);
    void _applyDisappearingFlags(const ServerConfigRepository& repository);
    void _applyMediaFlags(const MediaFlags& flags);
    void _applyClient2Flags(const Client2Flags& flags);
    void _applyClient3Flags(const Client3Flags& flags, bool resolved);
    void _persistClient3BackgroundGate();
    void _applyHeal1Flags(const Heal1Flags& flags);
    void _applyCalls2Flags(const Calls2Flags& flags);
    // The security switches (config_service_security.cpp).
    void _applyHandshakeFlags(const ServerConfigRepository& repository);
    QCoro::Task<void> _applyHandshakeAuthSwitch(const ServerConfigRepository& repository);
    QCoro::Task<void> _applyHandshakeAuthValues(std::optional<bool> requireAll, std::optional<bool> enforceDisabled);
    void _applyRoomFlags(const ServerConfigRepository& repository);
    void _applyServerAuthFlags(const ServerConfigRepository& repository);

    RuntimeContext& _ctx;
    RatchetSessionSwitches& _ratchetSwitches;
    RoomSenderKeySwitches& _roomSenderKeySwitches;
    RelayResponseKeys& _relayResponseKeys;
    ConfigHost& _host;
    std::unique_ptr<ServerConfigRepository> _repository;
    bool _bootstrapStarted = false;
    bool _stopped = false;
    RolloutFlagsState _flags;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
