// What the delivery service asks of the controller: the store, this device
// and its own devices, the ratchet session manager and the key server as
// they exist at the time of the call, the switches, the change topics and
// the relay outbox. The session manager of the current identity is made
// here too, with the key-server signing it shares with the service.

#include "app/app_controller.h"
#include "app/app_controller_store_p.h"
#include "app/relay_client_session.h"
#include "session/account_session.h"

#include "core/change_hub.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "ratchet/decrypt_worker.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_sessions.h"
#include "transport/keys_client.h"
#include "transport/relay_client.h"
#include "transport/relay_http_api.h"
#include "transport/server_clock.h"

namespace quorvell {

namespace {

// The key server's bundle endpoint as the session manager's bundle source.
class KeysClientBundleSource final : public KeyBundleSource {
public:
    explicit KeysClientBundleSource(KeysClient* keys)
        : _keys(keys)
    {
    }
    QCoro::Task<std::vector<Json>> fetchBundle(QString profileId) override
    {
        if (_keys == nullptr) {
            throw std::runtime_error("keys client not ready");
        }
        co_return co_await _keys->fetchBundle(std::move(profileId));
    }

private:
    KeysClient* _keys;
};

} // namespace

// ---- The outgoing runtime ----

RelayClient* AppController::_relayClient() const
{
    auto* session = dynamic_cast<RelayClientSession*>(_relay.get());
    return session != nullptr ? &session->client() : nullptr;
}

void AppController::_createRatchetSessionManager()
{
    if (_ratchetV3 || !_db || !_keys || !_decryptWorker) {
        return;
    }
    _bundleSource = std::make_unique<KeysClientBundleSource>(_keys.get());
    RatchetSessionManagerV3::Options options;
    QPointer<AppController> self(this);
    // Signed bundle fetches through the devices service: the key server may
    // hand its bundles only to known devices; a rate limit is waited out and
    // a registration the server lost is repaired once.
    options.fetchBundleAuthed = [self](QString profileId) -> QCoro::Task<RatchetSessionManagerV3::BundleList> {
        if (!self || self->_devices == nullptr) {
            throw std::runtime_error("keys client not ready");
        }
        QCoro::Task<std::vector<Json>> fetch = self->_devices->_fetchBundleAuthed(std::move(profileId));
        co_return co_await std::move(fetch);
    };
    options.fetchDeviceBundleAuthed
        = [self](QString deviceId) -> QCoro::Task<std::optional<RatchetSessionManagerV3::BundleList>> {
        if (!self || self->_devices == nullptr) {
            co_return std::nullopt;
        }
        QCoro::Task<std::optional<std::vector<Json>>> fetch
            = self->_devices->_fetchDeviceBundleAuthed(std::move(deviceId));
        co_return co_await std::move(fetch);
    };
    _ratchetV3 = std::make_unique<RatchetSessionManagerV3>(_ctx, _db->sessions(), _session->resources().ratchetSwitches,
        DeviceKeys::create(_ctx), *_decryptWorker, *_bundleSource, std::move(options));
}

QCoro::Task<RequestSignature> AppController::_signKeysRequest(std::function<QByteArray(int64_t, QString)> text)
{
    const QString deviceId = _identity.deviceId.value_or(QString()).trimmed();
    const QString profileId = _identity.profileId.value_or(QString()).trimmed();
    DeviceKeys keys = DeviceKeys::create(_ctx);
    const crypto::Ed25519KeyPair identity = co_await keys.loadIdentityKeyPair(deviceId, profileId);
    RequestSignature signature;
    signature.deviceId = deviceId;
    signature.tsMs = ServerClock::instance(_ctx).nowMs();
    signature.nonceB64 = AuthSigner::randomNonceB64();
    signature.signatureB64 = AuthSigner::signEd25519B64(identity, text(signature.tsMs, signature.nonceB64));
    co_return signature;
}

// ---- DeliveryHost ----

// What the delivery service reaches of the controller: what exists at the
// time of the call.
struct AppController::DeliveryWiring final : DeliveryHost {
    explicit DeliveryWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* deliveryStore() override { return c._db.get(); }

    QString deliveryOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }

    bool deliveryIsOwnDevice(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }

    bool deliveryCanSeal() const override { return c._ratchetV3 != nullptr; }

    QCoro::Task<QByteArray> deliveryEncryptToPeer(bool forceSpkOnly, QString deviceId, QString peerProfileId,
        QByteArray wirePlaintext, bool deferSessionSync) override
    {
        if (!c._ratchetV3) {
            throw std::runtime_error("ratchet session manager not ready");
        }
        const QString ownDevice = c._identity.deviceId.value_or(QString());
        const QString ownProfile = c._identity.profileId.value_or(QString());
        co_return co_await c._ratchetV3->encryptToPeer(
            forceSpkOnly, deviceId, peerProfileId, wirePlaintext, ownDevice, ownProfile, deferSessionSync);
    }

    QCoro::Task<void> deliveryResetSessionForPeer(QString deviceId) override
    {
        if (!c._ratchetV3) {
            throw std::runtime_error("ratchet session manager not ready");
        }
        co_await c._ratchetV3->resetSessionForPeer(deviceId);
    }

    void deliveryCreateSessionManager() override { c._createRatchetSessionManager(); }

    bool deliveryInBackground() const override { return c._identity.backgroundInboundRuntime; }

    bool deliveryTransportBlocked() const override { return c._service.transportBlocked; }

    bool deliveryIsDemoConvo(const QString& id) const override { return _isDemoConvoId(id); }

    void deliveryConversationsChanged() override { c._raiseChange(kConversationsChange); }

    void deliveryKickOutbox() override { c._connectivity->_kickRelayOutbox(); }

    void deliveryConversationChanged(const QString& convoId) override { c._raiseChange(kConversationChange, convoId); }

    QString deliveryOwnProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }

    bool deliveryRelayBound() const override { return c._relay != nullptr; }

    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override
    {
        return c._retryDbBusy<void>(std::move(write));
    }

    bool deliveryKeysAvailable() const override { return c._keys != nullptr; }

    bool deliveryRelayReachable() const override { return c._service.relayOnline || c._service.relayHttpReachable; }

    QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString peerProfileId) override
    {
        if (!c._keys) {
            throw std::runtime_error("keys client not ready");
        }
        // The controller, not this wiring, is what the guard follows: both
        // end together, and nothing of the wiring is read after the await.
        AppController& controller = c;
        QPointer<AppController> self(&controller);
        const QString own = controller._identity.deviceId.value_or(QString()).trimmed();
        std::function<QByteArray(int64_t, QString)> text = [own, peerProfileId](int64_t ts, QString nonce) {
            return AuthSigner::keysBundleFetchMessage(own, peerProfileId, ts, nonce);
        };
        const RequestSignature signature = co_await controller._signKeysRequest(std::move(text));
        if (!self || !controller._keys) {
            co_return std::nullopt;
        }
        co_return co_await controller._keys->fetchBundle(peerProfileId, signature);
    }

    QCoro::Task<bool> deliveryProfileExists(QString peerProfileId) override
    {
        if (!c._keys) {
            throw std::runtime_error("keys client not ready");
        }
        co_return co_await c._keys->profileExists(peerProfileId);
    }

    bool deliveryHasRelayClient() const override { return c._relayClient() != nullptr; }

    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString peerProfileId) override
    {
        RelayClient* relay = c._relayClient();
        if (relay == nullptr) {
            co_return std::nullopt;
        }
        co_return co_await relay->httpApi().fetchActiveDevices(std::move(peerProfileId));
    }

    bool deliveryBlockUnverified() const override { return c._settings.blockUnverified; }

    void deliveryThrowIfTransportBlocked() const override { c._connectivity->_throwIfTransportBlocked(); }

    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t timeoutMs) override
    {
        return c._connectivity->_kickRelayOutboxAndWait(timeoutMs);
    }

    bool deliveryBackgroundRuntime() const override { return c._identity.backgroundInboundRuntime; }

    const ContentCryptoProvider* deliveryContentCipher() const override { return c._contentCrypto.get(); }

    QString deliveryOwnNickname() const override { return c._profilePublish.myNickname; }

    void deliveryNoteInteractiveActivity() override { c.noteInteractiveActivity(); }

    QString deliveryTransportUnavailableReason() const override
    {
        const QString warning = c._service.startupWarning.value_or(QString()).trimmed();
        return !warning.isEmpty() ? warning : c._service.transportBlockedReason.value_or(QString()).trimmed();
    }

    void deliveryOutgoingTransportNotReady() override
    {
        if (!c._service.startupWarning) {
            c._service.startupWarning = QStringLiteral("Outgoing transport is not ready for authenticated sending.");
        }
        c._raiseChange(kServiceChange);
    }

    AppController& c;
};

std::unique_ptr<DeliveryHost> AppController::_makeDeliveryWiring()
{
    return std::make_unique<DeliveryWiring>(*this);
}

QCoro::Task<void> AppController::_flushPendingReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> relay)
{
    QPointer<AppController> self(this);
    QCoro::Task<int> flush = _reliability->_flushPendingReceiptsBestEffort();
    co_await std::move(flush);
    if (!self) {
        co_return;
    }
    // The pump's task is taken while the session is held; the session, not
    // this call, keeps its work alive.
    QCoro::Task<void> pump;
    {
        const std::shared_ptr<RelaySession> session = relay.lock();
        if (!session) {
            co_return;
        }
        pump = session->pumpOutbox();
    }
    co_await std::move(pump);
}

} // namespace quorvell
