#include "config/config_service.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "security/serialized_secure_storage.h"
#include "server_config/secure_storage_issued_at_store.h"
#include "server_config/server_config_repository.h"
#include "sessions/encryption_switches.h"

namespace quorvell {

ConfigService::ConfigService(RuntimeContext& ctx, RatchetSessionSwitches& ratchetSwitches,
    RoomSenderKeySwitches& roomSenderKeySwitches, RelayResponseKeys& relayResponseKeys, ConfigHost& host)
    : _ctx(ctx)
    , _ratchetSwitches(ratchetSwitches)
    , _roomSenderKeySwitches(roomSenderKeySwitches)
    , _relayResponseKeys(relayResponseKeys)
    , _host(host)
{
}

ConfigService::~ConfigService() = default;

void ConfigService::startLocal()
{
    _applyClient3Flags(_flags.client3, false);
    _applyHeal1Flags(_flags.heal1);
    if (PreferencesStore* prefs = _host.preferences()) {
        _flags.identityRotationOnStateLossEnabled
            = prefs->getBool(QString::fromLatin1(kIdentityRotationKey)).value_or(false);
    }
}

void ConfigService::stop()
{
    _stopped = true;
}

void ConfigService::setRepositoryForTesting(std::unique_ptr<ServerConfigRepository> repository)
{
    _repository = std::move(repository);
}

// ---- Bootstrap and refresh ----

QCoro::Task<void> ConfigService::runServerConfigBootstrap()
{
    if (_bootstrapStarted || _stopped) {
        co_return;
    }
    const QString profileId = _host.profileId().trimmed();
    const QString deviceId = _host.deviceId().trimmed();
    if (profileId.isEmpty() || deviceId.isEmpty() || profileId.startsWith(QStringLiteral("LOCAL-"))) {
        co_return;
    }
    // A refused server address blocks all networking, this fetch included.
    if (_host.transportBlocked()) {
        co_return;
    }
    _bootstrapStarted = true;
    try {
        if (!_repository) {
            _repository = std::make_unique<ServerConfigRepository>(_ctx, _host.configSource(),
                std::make_shared<SecureStorageIssuedAtStore>(SerializedSecureStorage(_ctx)));
        }
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("server_config"), QStringLiteral("bootstrap_failed"),
            {{QStringLiteral("err"), errorTypeName(e)}});
        co_return;
    }
    co_await _refreshAndApplyServerConfig(QStringLiteral("bootstrap_failed"));
}

QCoro::Task<void> ConfigService::refreshServerConfigNow()
{
    if (_stopped || !_repository || _host.profileId().trimmed().isEmpty()) {
        co_return;
    }
    co_await _refreshAndApplyServerConfig(QStringLiteral("refresh_failed"));
}

QCoro::Task<void> ConfigService::_refreshAndApplyServerConfig(QString failureEvent)
{
    auto alive = _lifetime.token();
    try {
        co_await _repository->refresh();
        if (!alive || _stopped) {
            co_return;
        }
        co_await _applyServerConfig();
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(
                QStringLiteral("server_config"), failureEvent, {{QStringLiteral("err"), errorTypeName(e)}});
        }
    }
}

QCoro::Task<void> ConfigService::_applyServerConfig()
{
    auto alive = _lifetime.token();
    // The repository lives as long as the service; each awaited step
    // re-checks that the service is still there and running.
    ServerConfigRepository* repo = _repository.get();
    if (repo == nullptr) {
        co_return;
    }
    _applyReliabilityFlags(*repo);
    _applyRoomFlags(*repo);
    _flags.rooms2 = repo->rooms2Flags();
    _applyHandshakeFlags(*repo);
    co_await _applyHandshakeAuthSwitch(*repo);
    if (!alive || _stopped) {
        co_return;
    }
    _applyMultideviceFlags(*repo);
    co_await _applyCallFlags(*repo);
    if (!alive || _stopped) {
        co_return;
    }
    _applyDisappearingFlags(*repo);
    if (repo->privacyResolved()) {
        _flags.privacy = repo->privacyFlags();
    }
    if (repo->mediaResolved()) {
        _applyMediaFlags(repo->mediaFlags());
    }
    if (repo->client2Resolved()) {
        _applyClient2Flags(repo->client2Flags());
    }
    if (repo->client3Resolved()) {
        _applyClient3Flags(repo->client3Flags(), true);
    }
    if (repo->heal1Resolved()) {
        _applyHeal1Flags(repo->heal1Flags());
    }
    if (repo->calls2Resolved()) {
        _applyCalls2Flags(repo->calls2Flags());
    }
    if (repo->stickersResolved()) {
        _flags.sticker = repo->stickerFlags();
    }
    if (repo->prekeysResolved()) {
        _flags.prekey = repo->prekeyFlags();
    }
    if (repo->serverAuthResolved()) {
        _applyServerAuthFlags(*repo);
    }
    co_await _host.applyTransportFlags(*repo);
    if (!alive || _stopped) {
        co_return;
    }
    _host.serverConfigApplied();
}

// ---- Families ----

void ConfigService::_applyReliabilityFlags(const ServerConfigRepository& repository)
{
    if (repository.identityResolved()) {
        const bool v = repository.identityFlags().rotationOnStateLossEnabled;
        if (v != _flags.identityRotationOnStateLossEnabled) {
            _flags.identityRotationOnStateLossEnabled = v;
            if (PreferencesStore* prefs = _host.preferences()) {
                prefs->setBool(QString::fromLatin1(kIdentityRotationKey), v);
            }
            _ctx.diag().event(
                QStringLiteral("i1"), QStringLiteral("rotation_flag_applied"), {{QStringLiteral("enabled"), v}});
        }
    }
    const ReliabilityFlags& flags = repository.reliabilityFlags();
    if (flags.nackReceiptsEnabled != _flags.nackEnabled
        || flags.convergenceResendEnabled != _flags.convergenceBackstopEnabled) {
        _flags.nackEnabled = flags.nackReceiptsEnabled;
        _flags.convergenceBackstopEnabled = flags.convergenceResendEnabled;
        _ctx.diag().event(QStringLiteral("delivery"), QStringLiteral("reliability_flags_applied"),
            {{QStringLiteral("nack"), flags.nackReceiptsEnabled},
                {QStringLiteral("convergence_resend"), flags.convergenceResendEnabled}});
    }
}

void ConfigService::_applyMultideviceFlags(const ServerConfigRepository& repository)
{
    if (!repository.multideviceResolved() || repository.multideviceFlags() == _flags.multidevice) {
        return;
    }
    _flags.multidevice = repository.multideviceFlags();
    _ctx.diag().event(QStringLiteral("multidevice"), QStringLiteral("flags_applied"), _flags.multidevice.toLogFields());
    _host.multideviceFlagsApplied(_flags.multidevice);
}

CallFlags ConfigService::callFlags() const
{
    CallFlags effective = _flags.call;
    if (_flags.callE2eeRequired) {
        effective.e2eeRequired = true;
    }
    return effective;
}

QCoro::Task<void> ConfigService::_loadCallE2eeRequiredSticky()
{
    if (_flags.callE2eeRequiredLoaded || !_host.localKvOpen()) {
        co_return;
    }
    auto alive = _lifetime.token();
    std::optional<QString> seen;
    try {
        seen = co_await _host.localKvGet(QString::fromLatin1(kCallsE2eeSeenKey));
    } catch (...) {
        co_return; // read again next time
    }
    if (!alive) {
        co_return;
    }
    _flags.callE2eeRequiredLoaded = true;
    if (seen.value_or(QString()) == u"1") {
        _flags.callE2eeRequired = true;
    }
}

QCoro::Task<void> ConfigService::_applyCallFlags(const ServerConfigRepository& repository)
{
    auto alive = _lifetime.token();
    co_await _loadCallE2eeRequiredSticky();
    if (!alive || !repository.callsResolved()) {
        co_return;
    }
    const CallFlags flags = repository.callFlags();
    if (flags.e2eeRequired && !_flags.callE2eeRequired) {
        _flags.callE2eeRequired = true;
        if (_host.localKvOpen()) {
            try {
                co_await _host.localKvSet(QString::fromLatin1(kCallsE2eeSeenKey), QStringLiteral("1"));
            } catch (...) {
            }
            if (!alive) {
                co_return;
            }
        }
    }
    if (!(flags == _flags.call)) {
        _flags.call = flags;
        _ctx.diag().event(QStringLiteral("calls"), QStringLiteral("flags_applied"), callFlags().toLogFields());
    }
}

void ConfigService::_applyDisappearingFlags(const ServerConfigRepository& repository)
{
    if (!repository.disappearingResolved() || repository.disappearingFlags() == _flags.disappearing) {
        return;
    }
    _flags.disappearing = repository.disappearingFlags();
    _ctx.diag().event(
        QStringLiteral("disappearing"), QStringLiteral("flags_applied"), _flags.disappearing.toLogFields());
    _host.disappearingFlagsApplied();
}

void ConfigService::_applyMediaFlags(const MediaFlags& flags)
{
    _flags.media = flags;
    try {
        _ctx.diag().event(QStringLiteral("media"), QStringLiteral("flags_applied"),
            {{QStringLiteral("resumable_share"), QVariant::fromValue<qint64>(flags.resumableUploadShare)},
                {QStringLiteral("in_bucket"), flags.resumableUploadFor(_host.deviceId().trimmed())}});
    } catch (...) {
    }
}

void ConfigService::_applyClient2Flags(const Client2Flags& flags)
{
    _flags.client2 = flags;
    _host.client2FlagsApplied(flags);
    _ctx.diag().event(QStringLiteral("client2"), QStringLiteral("flags_applied"), flags.toLogFields());
}

void ConfigService::_applyClient3Flags(const Client3Flags& flags, bool resolved)
{
    _flags.client3 = flags;
    const bool background = _host.backgroundInboundRuntime();
    if (resolved && !background) {
        _persistClient3BackgroundGate();
    }
    if (!background) {
        _ratchetSwitches.ratchetCasEnabled.store(client3On(Client3Feature::ratchetCas));
    }
    try {
        DiagFields fields = flags.toLogFields();
        fields.emplace_back(QStringLiteral("ratchet_cas"), _ratchetSwitches.ratchetCasEnabled.load());
        _ctx.diag().event(QStringLiteral("client3"), QStringLiteral("flags_applied"), fields);
    } catch (...) {
    }
}

void ConfigService::_persistClient3BackgroundGate()
{
    PreferencesStore* prefs = _host.preferences();
    if (prefs == nullptr) {
        return;
    }
    try {
        Json gate = Json::object();
        gate["cas"] = client3On(Client3Feature::ratchetCas);
        gate["bgr"] = client3On(Client3Feature::bgReceipts);
        gate["at"] = _ctx.clock().nowMs();
        prefs->setString(QString::fromLatin1(kBackgroundGateKey), QString::fromStdString(dumpJson(gate)));
    } catch (...) {
    }
}

std::pair<bool, bool> ConfigService::readClient3BackgroundGate(const PreferencesStore& prefs, int64_t nowMs)
{
    const auto text = prefs.getString(QString::fromLatin1(kBackgroundGateKey));
    if (!text) {
        return {false, false};
    }
    const auto gate = parseJsonObject(text->toUtf8());
    if (!gate) {
        return {false, false};
    }
    const Json* at = json::member(*gate, "at");
    const Json* cas = json::member(*gate, "cas");
    const Json* bgr = json::member(*gate, "bgr");
    if (at == nullptr || !at->is_number_integer() || cas == nullptr || !cas->is_boolean() || bgr == nullptr
        || !bgr->is_boolean()) {
        return {false, false};
    }
    const int64_t age = nowMs - at->get<int64_t>();
    if (age < 0 || age > kBackgroundGateMaxAgeMs) {
        return {false, false};
    }
    return {cas->get<bool>(), bgr->get<bool>()};
}

void ConfigService::_applyHeal1Flags(const Heal1Flags& flags)
{
    _flags.heal1 = flags;
    if (heal1On(Heal1Feature::persistedThrottle)) {
        _host.healThrottlePersistenceOn();
    }
    _ctx.diag().event(QStringLiteral("heal1"), QStringLiteral("flags_applied"), flags.toLogFields());
}

void ConfigService::_applyCalls2Flags(const Calls2Flags& flags)
{
    if (flags == _flags.calls2) {
        return;
    }
    _flags.calls2 = flags;
    _ctx.diag().event(QStringLiteral("calls2"), QStringLiteral("flags_applied"), flags.toLogFields());
}

bool ConfigService::client2On(Client2Feature feature) const
{
    return _flags.client2.enabledFor(feature, _host.deviceId());
}

bool ConfigService::client3On(Client3Feature feature) const
{
    return _flags.client3.enabledFor(feature, _host.deviceId());
}

bool ConfigService::heal1On(Heal1Feature feature) const
{
    return _flags.heal1.enabledFor(feature, _host.deviceId());
}

} // namespace quorvell
