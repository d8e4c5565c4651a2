// What the profiles service reaches of the controller, the contacts stand-in
// it asks whether a profile is a contact, and the steps of the foreground
// switch and the watchdog it owns.

#include "app/app_controller.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "devices/devices_service.h"
#include "inbound/inbound_service.h"
#include "profiles/profiles_service.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "session/account_session.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "transport/server_clock.h"

#include <QFile>
#include <QTemporaryDir>

namespace quorvell {

namespace {

// Outside the coroutine: GCC 12 rejects a braced map inside a co_await.
ChannelValue transcodeArgs(const QString& in, const QString& out)
{
    return ChannelMap{{QStringLiteral("path"), in}, {QStringLiteral("outPath"), out}, {QStringLiteral("maxSide"), 4096},
        {QStringLiteral("quality"), 0.95}};
}

} // namespace

struct AppController::ProfilesWiring final : ProfilesHost, ProfileContactLookup {
    explicit ProfilesWiring(AppController& controller)
        : c(controller)
    {
    }

    QString profilesProfileId() const override { return c._identity.profileId.value_or(QString()); }
    QString profilesDeviceId() const override { return c._identity.deviceId.value_or(QString()); }
    PreferencesStore& profilesPreferences() override { return c._preferences(); }
    AppDb* profilesStore() override { return c._disposed ? nullptr : c._db.get(); }
    KeysClient* profilesKeysClient() override { return c._disposed ? nullptr : c._keys.get(); }
    bool profilesTransportBlocked() const override { return c._service.transportBlocked; }
    bool profilesInForeground() const override { return c._service.appInForeground; }
    QString profilesDocumentsDir() const override { return c._ctx.paths().applicationDocumentsDirectory(); }
    QCoro::Task<std::optional<QString>> profilesProfileSecretB64() override
    {
        const QString pid = profilesProfileId().trimmed();
        if (pid.isEmpty()) {
            co_return std::nullopt;
        }
        SecureSecrets secrets = SecureSecrets::create(c._ctx);
        co_return co_await secrets.getProfileSecretB64(pid);
    }
    QCoro::Task<std::optional<QString>> profilesSignB64(QByteArray message) override
    {
        const QString pid = profilesProfileId().trimmed();
        const QString did = profilesDeviceId().trimmed();
        if (pid.isEmpty() || did.isEmpty()) {
            co_return std::nullopt;
        }
        try {
            DeviceKeys deviceKeys = DeviceKeys::create(c._ctx);
            const crypto::Ed25519KeyPair identity = co_await deviceKeys.loadIdentityKeyPair(did, pid);
            co_return AuthSigner::signEd25519B64(identity, message);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    }
    int64_t profilesServerNowMs() override { return ServerClock::instance(c._ctx).nowMs(); }
    QString profilesActiveConversationId() const override { return {}; }
    void profilesNoteOwnDevice(const QString& deviceId) override { c._devices->_rememberOwnDeviceId(deviceId); }
    void profilesOwnProfileDeleted() override
    {
        c._ctx.diag().event(QStringLiteral("presence"), QStringLiteral("profile_gone_on_server"));
        // One reset however many reports come (the handler ignores repeats).
        detach(c._handleDeletedProfileFromServer(), &c._ctx.diag(), "deleted_profile_reset");
    }
    bool profilesChangesOpen() const override { return !c._identity.backgroundInboundRuntime && !c._changesClosed; }
    // Through the host's image bridge, which carries the HEIF decoder: the
    // picture goes to a private temporary file and comes back as PNG or JPEG.
    QCoro::Task<std::optional<QByteArray>> profilesTranscodeHeif(QByteArray bytes) override
    {
        QTemporaryDir dir;
        if (!dir.isValid()) {
            co_return std::nullopt;
        }
        const QString in = dir.filePath(QStringLiteral("source.heic"));
        const QString out = dir.filePath(QStringLiteral("decoded.img"));
        {
            QFile file(in);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
                co_return std::nullopt;
            }
        }
        const ChannelValue args = transcodeArgs(in, out);
        const QString channel = QString::fromLatin1(host_channels::kImagePrep);
        const QString method = QStringLiteral("transcode");
        const ChannelResult result
            = co_await c._ctx.slot<ChannelBus>().invokeMethod(ChannelSide::host, channel, method, args);
        if (!result.isSuccess()) {
            co_return std::nullopt;
        }
        QFile decoded(out);
        if (!decoded.open(QIODevice::ReadOnly)) {
            co_return std::nullopt;
        }
        co_return decoded.readAll();
    }

    // Stands in for the contacts service: a contact is a stored contact row.
    QCoro::Task<bool> isContact(QString profileId) override
    {
        AppDb* store = profilesStore();
        if (store == nullptr || profileId.trimmed().isEmpty()) {
            co_return false;
        }
        const std::optional<DbRow> row = co_await store->contacts().contactGet(profileId.trimmed());
        co_return row.has_value();
    }

    AppController& c;
};

void AppController::_addProfilesService()
{
    _profilesWiring = std::make_shared<ProfilesWiring>(*this);
    _profiles = &_session->add<ProfilesService>(_ctx, *_profilesWiring, *_profilesWiring);
    InboundHandoffs handoffs = _inboundService->handoffs();
    handoffs.profiles = _profiles->inboundHandoff();
    _inboundService->setInboundHandoffs(std::move(handoffs));
}

// The presence report and inactivity sync on each switch; the other
// families' foreground steps join here as they land.
void AppController::_startForegroundLocalRefreshes()
{
    _startPresenceHeartbeat(true);
    if (_profiles != nullptr && _service.appInForeground) {
        detach(_profiles->_syncProfileInactivityStatusBestEffort(), &_ctx.diag(), "inactivity_sync");
    }
}

void AppController::_startPresenceHeartbeat(bool force)
{
    if (_profiles != nullptr) {
        detach(_profiles->_publishPresenceHeartbeatBestEffort(force), &_ctx.diag(), "presence");
    }
}

QCoro::Task<void> AppController::_runWatchdogProfileSteps(bool keysHealthy)
{
    if (_profiles != nullptr) {
        co_await _profiles->runWatchdogSteps(keysHealthy);
    }
}

} // namespace quorvell
