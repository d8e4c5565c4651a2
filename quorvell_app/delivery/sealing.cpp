// The routines every per-device encryption of the system goes through, and
// the readiness of the outgoing transport they need.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"

#include "config/config_service.h"
#include "ratchet/payload_padding.h"

#include <QPointer>

#include <stdexcept>

namespace quorvell {

QCoro::Task<bool> DeliveryService::ensureOutgoingTransportReady()
{
    auto ready
        = [this] { return _host.deliveryKeysAvailable() && _host.deliveryCanSeal() && _host.deliveryRelayBound(); };
    if (ready()) {
        co_return true;
    }
    if (_host.deliveryTransportBlocked()) {
        co_return false;
    }
    if (_host.deliveryStore() != nullptr && !_host.deliveryOwnDeviceId().isEmpty()) {
        _host.deliveryCreateSessionManager();
    }
    const bool nowReady = ready();
    if (!nowReady) {
        _host.deliveryOutgoingTransportNotReady();
    }
    co_return nowReady;
}

QByteArray DeliveryService::_wirePlaintext(const QByteArray& plaintext) const
{
    if (_flags.privacy.padAllowedFor(_host.deliveryOwnProfileId())) {
        return padPayloadForWire(plaintext);
    }
    return plaintext;
}

QCoro::Task<QByteArray> DeliveryService::_encryptToPeerSerialized(QString deviceId, QString peerProfileId,
    QByteArray plaintext, bool forceFreshPrekey, bool forceSpkOnly, bool deferSessionSync)
{
    QPointer<DeliveryService> self(this);
    const QString key = peerProfileId + QStringLiteral("::") + deviceId;
    // Encryptions for one device run one at a time in call order, whoever
    // asks; the chain's entry goes when its last step ends.
    std::function<QCoro::Task<QByteArray>()> step = [self, deviceId, peerProfileId, plaintext, forceFreshPrekey,
                                                        forceSpkOnly, deferSessionSync]() -> QCoro::Task<QByteArray> {
        if (!self || !self->_host.deliveryCanSeal()) {
            throw std::runtime_error("ratchet session manager not ready");
        }
        if (forceFreshPrekey) {
            co_await self->_host.deliveryResetSessionForPeer(deviceId);
            if (!self || !self->_host.deliveryCanSeal()) {
                throw std::runtime_error("ratchet session manager not ready");
            }
        }
        co_return co_await self->_host.deliveryEncryptToPeer(
            forceSpkOnly, deviceId, peerProfileId, self->_wirePlaintext(plaintext), deferSessionSync);
    };
    co_return co_await _outgoing.encryptChains.run<QByteArray>(key, std::move(step));
}

} // namespace quorvell
