// What the delivery service asks of the controller: the store, this device
// and its own devices, the ratchet's sealing, the switches, the change topics
// and the relay outbox.

#include "app/app_controller.h"

#include "storage/app_db.h"
#include "transport/relay_client.h"
#include "transport/relay_http_api.h"

namespace quorvell {

AppDb* AppController::deliveryStore()
{
    return _db.get();
}

QString AppController::deliveryOwnDeviceId() const
{
    return _identity.deviceId.value_or(QString()).trimmed();
}

bool AppController::deliveryIsOwnDevice(const QString& deviceId) const
{
    return isOwnDeviceId(deviceId);
}

bool AppController::deliveryCanSeal() const
{
    return _ratchetV3 != nullptr;
}

bool AppController::deliveryInBackground() const
{
    return _inbound.backgroundMode;
}

bool AppController::deliveryTransportBlocked() const
{
    return _service.transportBlocked;
}

bool AppController::deliveryNackEpochs(const QString& ownDeviceId) const
{
    return _flags.multidevice.nackV2For(ownDeviceId);
}

bool AppController::deliveryIsDemoConvo(const QString& id) const
{
    return _isDemoConvoId(id);
}

QCoro::Task<QByteArray> AppController::deliverySealForDevice(
    QString deviceId, QString peerProfileId, QByteArray plaintext)
{
    return _encryptToPeerSerialized(std::move(deviceId), std::move(peerProfileId), std::move(plaintext));
}

void AppController::deliveryConversationsChanged()
{
    _raiseChange(kConversationsChange);
}

void AppController::deliveryKickOutbox()
{
    _kickRelayOutbox();
}

void AppController::deliveryConversationChanged(const QString& convoId)
{
    _raiseChange(kConversationChange, convoId);
}

QString AppController::deliveryOwnProfileId() const
{
    return _identity.profileId.value_or(QString()).trimmed();
}

bool AppController::deliveryRelayBound() const
{
    return _relay != nullptr;
}

QCoro::Task<void> AppController::deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write)
{
    return _retryDbBusy<void>(std::move(write));
}

bool AppController::deliveryKeysAvailable() const
{
    return _keys != nullptr;
}

bool AppController::deliveryRelayReachable() const
{
    return _service.relayOnline || _service.relayHttpReachable;
}

QCoro::Task<void> AppController::deliveryRefreshContactDevices(QString peerProfileId)
{
    return refreshContactDevices(std::move(peerProfileId));
}

bool AppController::deliveryHasRelayClient() const
{
    return _relayClient() != nullptr;
}

QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> AppController::deliveryFetchActiveDevices(QString peerProfileId)
{
    RelayClient* relay = _relayClient();
    if (relay == nullptr) {
        co_return std::nullopt;
    }
    co_return co_await relay->httpApi().fetchActiveDevices(std::move(peerProfileId));
}

QCoro::Task<QStringList> AppController::deliveryBlockedDevices(QString peerProfileId, QStringList deviceIds)
{
    return _sendGateBlockingDevices(std::move(peerProfileId), std::move(deviceIds));
}

void AppController::deliveryThrowIfTransportBlocked() const
{
    _throwIfTransportBlocked();
}

QCoro::Task<void> AppController::deliveryKickOutboxAndWait(int64_t timeoutMs)
{
    return _kickRelayOutboxAndWait(timeoutMs);
}

bool AppController::deliveryBackgroundRuntime() const
{
    return _identity.backgroundInboundRuntime;
}

QCoro::Task<void> AppController::sendControlMessage(QString text, QString peerProfileId)
{
    return _delivery->sendControlMessage(std::move(text), std::move(peerProfileId));
}

QCoro::Task<void> AppController::sendControlMessage(QString text, QString peerProfileId, ControlMessageOptions options)
{
    return _delivery->sendControlMessage(std::move(text), std::move(peerProfileId), std::move(options));
}

QCoro::Task<void> AppController::_flushPendingReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> relay)
{
    QPointer<AppController> self(this);
    QCoro::Task<int> flush = _delivery->_flushPendingReceiptsBestEffort();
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
