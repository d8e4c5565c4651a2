// The signed server configuration in the controller: the one-time bootstrap,
// the on-demand refresh, and the application of every flag family in a fixed
// order (the security switches are the security-flags family's).

#include "app/app_controller.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "security/serialized_secure_storage.h"
#include "server_config/secure_storage_issued_at_store.h"
#include "server_config/server_config_repository.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "transport/keys_client.h"
#include "version/app_package_info.h"

#include <QUrl>

namespace quorvell {

namespace {
const QString kCallsE2eeSeenKey = QStringLiteral("calls_e2ee_required_seen_v1");
const QString kBackgroundGateKey = QStringLiteral("client3_bg_gate_v1");
constexpr int64_t kBackgroundGateMaxAgeMs = 259'200'000;

// The configuration as the key server serves it.
class KeysConfigSource final : public ServerConfigSource {
public:
    explicit KeysConfigSource(KeysClient& keys)
        : _keys(keys)
    {
    }
    QCoro::Task<Json> getConfig() override { return _keys.getConfig(); }

private:
    KeysClient& _keys;
};
} // namespace

// ---- Bootstrap and refresh ----

QCoro::Task<void> AppController::runServerConfigBootstrap()
{
    if (_serverConfig.bootstrapStarted) {
        co_return;
    }
    const QString profileId = _identity.profileId.value_or(QString()).trimmed();
    const QString deviceId = _identity.deviceId.value_or(QString()).trimmed();
    if (profileId.isEmpty() || deviceId.isEmpty() || profileId.startsWith(QStringLiteral("LOCAL-"))) {
        co_return;
    }
    // A refused server address blocks all networking, this fetch included.
    if (_service.transportBlocked) {
        co_return;
    }
    _serverConfig.bootstrapStarted = true;
    try {
        if (!_keys) {
            _keys = std::make_unique<KeysClient>(_ctx, QUrl(keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
        }
        if (!_serverConfig.repository) {
            _serverConfig.repository
                = std::make_unique<ServerConfigRepository>(_ctx, std::make_shared<KeysConfigSource>(*_keys),
                    std::make_shared<SecureStorageIssuedAtStore>(SerializedSecureStorage(_ctx)));
        }
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("server_config"), QStringLiteral("bootstrap_failed"),
            {{QStringLiteral("err"), errorTypeName(e)}});
        co_return;
    }
    co_await _refreshAndApplyServerConfig(QStringLiteral("bootstrap_failed"));
}

QCoro::Task<void> AppController::refreshServerConfigNow()
{
    if (!_serverConfig.repository || _identity.profileId.value_or(QString()).trimmed().isEmpty()) {
        co_return;
    }
    co_await _refreshAndApplyServerConfig(QStringLiteral("refresh_failed"));
}

QCoro::Task<void> AppController::_refreshAndApplyServerConfig(QString failureEvent)
{
    QPointer<AppController> self(this);
    try {
        co_await _serverConfig.repository->refresh();
        if (!self) {
            co_return;
        }
        co_await _applyServerConfig();
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(
                QStringLiteral("server_config"), failureEvent, {{QStringLiteral("err"), errorTypeName(e)}});
        }
    }
}

QCoro::Task<void> AppController::_applyServerConfig()
{
    QPointer<AppController> self(this);
    // The repository lives as long as the controller; each awaited step
    // re-checks that the controller is still there.
    ServerConfigRepository* repo = _serverConfig.repository.get();
    if (repo == nullptr) {
        co_return;
    }
    _applyReliabilityFlags(*repo);
    _applyRoomFlags(*repo);
    _flags.rooms2 = repo->rooms2Flags();
    _applyHandshakeFlags(*repo);
    co_await _applyHandshakeAuthSwitch(*repo);
    if (!self) {
        co_return;
    }
    _applyMultideviceFlags(*repo);
    co_await _applyCallFlags(*repo);
    if (!self) {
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
    co_await _applyTransportFlags(*repo);
    if (!self) {
        co_return;
    }
    detach(_maybeSendTransportReport(), &_ctx.diag(), "transport_report");
}

// ---- Families ----

void AppController::_applyReliabilityFlags(const ServerConfigRepository& repository)
{
    if (repository.identityResolved()) {
        const bool v = repository.identityFlags().rotationOnStateLossEnabled;
        if (v != _identity.identityRotationOnStateLossEnabled) {
            _identity.identityRotationOnStateLossEnabled = v;
            if (_prefs) {
                _prefs->setBool(QStringLiteral("i1_rotation_enabled_v1"), v);
            }
            _ctx.diag().event(
                QStringLiteral("i1"), QStringLiteral("rotation_flag_applied"), {{QStringLiteral("enabled"), v}});
        }
    }
    const ReliabilityFlags& flags = repository.reliabilityFlags();
    if (flags.nackReceiptsEnabled != _recovery.nackEnabled
        || flags.convergenceResendEnabled != _recovery.convergenceBackstopEnabled) {
        _recovery.nackEnabled = flags.nackReceiptsEnabled;
        _recovery.convergenceBackstopEnabled = flags.convergenceResendEnabled;
        _ctx.diag().event(QStringLiteral("delivery"), QStringLiteral("reliability_flags_applied"),
            {{QStringLiteral("nack"), flags.nackReceiptsEnabled},
                {QStringLiteral("convergence_resend"), flags.convergenceResendEnabled}});
    }
}

void AppController::_applyMultideviceFlags(const ServerConfigRepository& repository)
{
    if (!repository.multideviceResolved() || repository.multideviceFlags() == _flags.multidevice) {
        return;
    }
    _flags.multidevice = repository.multideviceFlags();
    _ctx.diag().event(QStringLiteral("multidevice"), QStringLiteral("flags_applied"), _flags.multidevice.toLogFields());
    if (_ratchetV3) {
        _ratchetV3->setLiveSkipJump(_ratchetLiveSkipJump());
    }
}

int64_t AppController::_ratchetLiveSkipJump() const
{
    return _flags.multidevice.ratchetJumpFor();
}

CallFlags AppController::callFlags() const
{
    CallFlags effective = _flags.call;
    if (_flags.callE2eeRequired) {
        effective.e2eeRequired = true;
    }
    return effective;
}

QCoro::Task<void> AppController::_loadCallE2eeRequiredSticky()
{
    if (_flags.callE2eeRequiredLoaded || !_db) {
        co_return;
    }
    QPointer<AppController> self(this);
    std::optional<QString> seen;
    try {
        seen = co_await _db->kv().localKvGet(kCallsE2eeSeenKey);
    } catch (...) {
        co_return; // read again next time
    }
    if (!self) {
        co_return;
    }
    _flags.callE2eeRequiredLoaded = true;
    if (seen.value_or(QString()) == u"1") {
        _flags.callE2eeRequired = true;
    }
}

QCoro::Task<void> AppController::_applyCallFlags(const ServerConfigRepository& repository)
{
    QPointer<AppController> self(this);
    co_await _loadCallE2eeRequiredSticky();
    if (!self || !repository.callsResolved()) {
        co_return;
    }
    const CallFlags flags = repository.callFlags();
    if (flags.e2eeRequired && !_flags.callE2eeRequired) {
        _flags.callE2eeRequired = true;
        if (_db) {
            try {
                co_await _db->kv().localKvSet(kCallsE2eeSeenKey, QStringLiteral("1"));
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
        }
    }
    if (!(flags == _flags.call)) {
        _flags.call = flags;
        _ctx.diag().event(QStringLiteral("calls"), QStringLiteral("flags_applied"), callFlags().toLogFields());
    }
}

void AppController::_applyDisappearingFlags(const ServerConfigRepository& repository)
{
    if (!repository.disappearingResolved() || repository.disappearingFlags() == _flags.disappearing) {
        return;
    }
    _flags.disappearing = repository.disappearingFlags();
    _ctx.diag().event(
        QStringLiteral("disappearing"), QStringLiteral("flags_applied"), _flags.disappearing.toLogFields());
    _kickDisappearingSweep();
}

void AppController::_applyMediaFlags(const MediaFlags& flags)
{
    _flags.media = flags;
    try {
        _ctx.diag().event(QStringLiteral("media"), QStringLiteral("flags_applied"),
            {{QStringLiteral("resumable_share"), QVariant::fromValue<qint64>(flags.resumableUploadShare)},
                {QStringLiteral("in_bucket"),
                    flags.resumableUploadFor(_identity.deviceId.value_or(QString()).trimmed())}});
    } catch (...) {
    }
}

void AppController::_applyClient2Flags(const Client2Flags& flags)
{
    _flags.client2 = flags;
    if (_relay) {
        _relay->setForceInboxSingleFlight(_client2On(Client2Feature::wakeSingleFlight));
    }
    _ctx.diag().event(QStringLiteral("client2"), QStringLiteral("flags_applied"), flags.toLogFields());
}

void AppController::_applyClient3Flags(const Client3Flags& flags, bool resolved)
{
    _flags.client3 = flags;
    if (resolved && !_identity.backgroundInboundRuntime) {
        detach(_persistClient3BackgroundGate(), nullptr, "client3_bg_gate");
    }
    auto& switches = RatchetSessionManagerV3::switches(_ctx);
    if (!_identity.backgroundInboundRuntime) {
        switches.ratchetCasEnabled.store(_client3On(Client3Feature::ratchetCas));
    }
    try {
        DiagFields fields = flags.toLogFields();
        fields.emplace_back(QStringLiteral("ratchet_cas"), switches.ratchetCasEnabled.load());
        _ctx.diag().event(QStringLiteral("client3"), QStringLiteral("flags_applied"), fields);
    } catch (...) {
    }
}

QCoro::Task<void> AppController::_persistClient3BackgroundGate()
{
    try {
        Json gate = Json::object();
        gate["cas"] = _client3On(Client3Feature::ratchetCas);
        gate["bgr"] = _client3On(Client3Feature::bgReceipts);
        gate["at"] = _ctx.clock().nowMs();
        _preferences().setString(kBackgroundGateKey, QString::fromStdString(dumpJson(gate)));
    } catch (...) {
    }
    co_return;
}

std::pair<bool, bool> AppController::readClient3BackgroundGate(const PreferencesStore& prefs, int64_t nowMs)
{
    const auto text = prefs.getString(kBackgroundGateKey);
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

void AppController::_applyHeal1Flags(const Heal1Flags& flags)
{
    _flags.heal1 = flags;
    if (_heal1On(Heal1Feature::persistedThrottle)) {
        detach(_loadHealThrottle(), nullptr, "heal_throttle_load");
    }
    _ctx.diag().event(QStringLiteral("heal1"), QStringLiteral("flags_applied"), flags.toLogFields());
}

void AppController::_applyCalls2Flags(const Calls2Flags& flags)
{
    if (flags == _flags.calls2) {
        return;
    }
    _flags.calls2 = flags;
    _ctx.diag().event(QStringLiteral("calls2"), QStringLiteral("flags_applied"), flags.toLogFields());
}

bool AppController::_client2On(Client2Feature feature) const
{
    return _flags.client2.enabledFor(feature, _identity.deviceId.value_or(QString()));
}

bool AppController::_client3On(Client3Feature feature) const
{
    return _flags.client3.enabledFor(feature, _identity.deviceId.value_or(QString()));
}

bool AppController::_heal1On(Heal1Feature feature) const
{
    return _flags.heal1.enabledFor(feature, _identity.deviceId.value_or(QString()));
}

} // namespace quorvell
