#pragma once

// The signed server configuration: fetched from the key server, refused as a
// whole when it is older than what this device already accepted (or when its
// age cannot be established and something newer has been accepted), then
// turned block by block into immutable flag records. A block that is
// missing, unsigned or wrongly signed gives its family the built-in defaults.

#include "core/json.h"
#include "core/lifetime.h"
#include "server_config/config_signatures.h"
#include "server_config/feature_share_flags.h"
#include "server_config/flag_families.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvell {

class RuntimeContext;

// Where the configuration document comes from (the key-server client's
// GET "/v1/config"). Throws on network errors and non-2xx answers.
class ServerConfigSource {
public:
    virtual ~ServerConfigSource() = default;
    virtual QCoro::Task<Json> getConfig() = 0;
};

// The keychain item "config_max_issued_at_ms_v1": the highest payload
// issued_at_ms accepted on this device, as decimal text. read() answers none
// for an absent item and throws when the keychain cannot be read.
class ConfigIssuedAtStore {
public:
    static constexpr const char* kItemName = "config_max_issued_at_ms_v1";
    virtual ~ConfigIssuedAtStore() = default;
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    virtual QCoro::Task<void> write(QString value) = 0;
};

// "stale signed config": the document is older than one already accepted, or
// its age cannot be established while a newer one has been accepted.
class StaleConfigError : public std::runtime_error {
public:
    explicit StaleConfigError(const std::string& what = "stale signed config")
        : std::runtime_error(what)
    {
    }
};

class ServerConfigRepository {
public:
    // Documents up to this much older than the newest accepted one pass.
    static constexpr int64_t kStaleToleranceMs = 600'000;
    // The change a refresh raises on the runtime's change hub when it has
    // replaced records (also when it ended part way through).
    static constexpr const char* kChange = "server_config";

    ServerConfigRepository(RuntimeContext& ctx, std::shared_ptr<ServerConfigSource> source,
        std::shared_ptr<ConfigIssuedAtStore> maxIssuedAt, ConfigKeys keys = ConfigKeys::builtIn());
    ~ServerConfigRepository();
    ServerConfigRepository(const ServerConfigRepository&) = delete;
    ServerConfigRepository& operator=(const ServerConfigRepository&) = delete;

    // Fetches, checks the age, then replaces every family in the fixed order.
    // Never fails: an error ends the refresh where it happened (families
    // already replaced keep their new records) and is logged. Raises kChange
    // once records were replaced.
    QCoro::Task<void> refresh();

    // The records and markers, read by the controller after refresh().
    const ReliabilityFlags& reliabilityFlags() const { return _reliabilityFlags; }
    const IdentityFlags& identityFlags() const { return _identityFlags; }
    bool identityResolved() const { return _identityResolved; }
    const RoomFlags& roomFlags() const { return _roomFlags; }
    bool roomsResolved() const { return _roomsResolved; }
    const Rooms2Flags& rooms2Flags() const { return _rooms2Flags; }
    const HandshakeFlags& handshakeFlags() const { return _handshakeFlags; }
    bool handshakeResolved() const { return _handshakeResolved; }
    std::optional<bool> handshakeAuthEnforceDisabled() const { return _handshakeAuthEnforceDisabled; }
    std::optional<bool> handshakeAuthRequireAll() const { return _handshakeAuthRequireAll; }
    const MultideviceFlags& multideviceFlags() const { return _multideviceFlags; }
    bool multideviceResolved() const { return _multideviceResolved; }
    const CallFlags& callFlags() const { return _callFlags; }
    bool callsResolved() const { return _callsResolved; }
    const DisappearingFlags& disappearingFlags() const { return _disappearingFlags; }
    bool disappearingResolved() const { return _disappearingResolved; }
    const PrivacyFlags& privacyFlags() const { return _privacyFlags; }
    bool privacyResolved() const { return _privacyResolved; }
    const MediaFlags& mediaFlags() const { return _mediaFlags; }
    bool mediaResolved() const { return _mediaResolved; }
    const Client2Flags& client2Flags() const { return _client2Flags; }
    bool client2Resolved() const { return _client2Resolved; }
    const Client3Flags& client3Flags() const { return _client3Flags; }
    bool client3Resolved() const { return _client3Resolved; }
    const Heal1Flags& heal1Flags() const { return _heal1Flags; }
    bool heal1Resolved() const { return _heal1Resolved; }
    const Calls2Flags& calls2Flags() const { return _calls2Flags; }
    bool calls2Resolved() const { return _calls2Resolved; }
    const StickerFlags& stickerFlags() const { return _stickerFlags; }
    bool stickersResolved() const { return _stickersResolved; }
    const PrekeyFlags& prekeyFlags() const { return _prekeyFlags; }
    bool prekeysResolved() const { return _prekeysResolved; }
    const ServerAuthFlags& serverAuthFlags() const { return _serverAuthFlags; }
    bool serverAuthResolved() const { return _serverAuthResolved; }
    bool serverAuthVerified() const { return _serverAuthVerified; }
    const TransportFlags& transportFlags() const { return _transportFlags; }
    bool transportResolved() const { return _transportResolved; }
    const SupportConfig& supportConfig() const { return _supportConfig; }

private:
    QCoro::Task<void> _refresh(LifetimeToken alive);
    // Throws StaleConfigError when the document must not be applied.
    QCoro::Task<void> _rejectStaleConfig(Json document, LifetimeToken alive);
    void _applyBlocks(const Json& document);

    RuntimeContext& _ctx;
    std::shared_ptr<ServerConfigSource> _source;
    std::shared_ptr<ConfigIssuedAtStore> _maxIssuedAt;
    ConfigKeys _keys;
    LifetimeGuard _lifetime;
    // The newest payload time accepted in this run, in case the keychain
    // write of it failed.
    int64_t _acceptedMaxMs = 0;

    ReliabilityFlags _reliabilityFlags;
    IdentityFlags _identityFlags;
    bool _identityResolved = false;
    RoomFlags _roomFlags;
    bool _roomsResolved = false;
    Rooms2Flags _rooms2Flags;
    HandshakeFlags _handshakeFlags;
    bool _handshakeResolved = false;
    std::optional<bool> _handshakeAuthEnforceDisabled;
    std::optional<bool> _handshakeAuthRequireAll;
    MultideviceFlags _multideviceFlags;
    bool _multideviceResolved = false;
    CallFlags _callFlags;
    bool _callsResolved = false;
    DisappearingFlags _disappearingFlags;
    bool _disappearingResolved = false;
    PrivacyFlags _privacyFlags;
    bool _privacyResolved = false;
    MediaFlags _mediaFlags;
    bool _mediaResolved = false;
    Client2Flags _client2Flags;
    bool _client2Resolved = false;
    Client3Flags _client3Flags;
    bool _client3Resolved = false;
    Heal1Flags _heal1Flags;
    bool _heal1Resolved = false;
    Calls2Flags _calls2Flags;
    bool _calls2Resolved = false;
    StickerFlags _stickerFlags;
    bool _stickersResolved = false;
    PrekeyFlags _prekeyFlags;
    bool _prekeysResolved = false;
    ServerAuthFlags _serverAuthFlags;
    bool _serverAuthResolved = false;
    bool _serverAuthVerified = false;
    TransportFlags _transportFlags;
    bool _transportResolved = false;
    SupportConfig _supportConfig;
};

} // namespace quorvell
