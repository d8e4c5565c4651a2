// The receiving side of the facade: what the inbound service reaches of the
// controller (the store, the own ids and devices, the session managers, the
// content key, the decrypt lease, the relay's inbox, the contact device
// refresh and the change topics), and the calls forwarded to it.

#include "app/app_controller.h"

#include "crypto/content_crypto_provider.h"
#include "inbound/inbound_service.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "transport/keys_client.h"

namespace quorvell {

struct AppController::InboundWiring final : InboundHost {
    explicit InboundWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* inboundStore() override { return c._db.get(); }
    PreferencesStore* inboundPreferences() override { return c._prefs.get(); }
    QString inboundOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()); }
    QString inboundOwnProfileId() const override { return c._identity.profileId.value_or(QString()); }
    bool inboundIsOwnDevice(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }
    void inboundNoteOwnDevice(const QString& deviceId) override { c._devices->_rememberOwnDeviceId(deviceId); }
    RatchetSessionManagerV3* inboundRatchetV3() override { return c._ratchetV3.get(); }
    RatchetSessionManagerV1* inboundRatchetV1() override { return c._ratchetV1.get(); }
    const ContentCryptoProvider* inboundContentCrypto() const override { return c._contentCrypto.get(); }
    bool inboundKeysAvailable() const override { return c._keys != nullptr; }
    bool inboundClosed() const override { return c._disposed; }
    bool inboundInBackground() const override { return c._identity.backgroundInboundRuntime; }
    bool inboundTransportBlocked() const override { return c._service.transportBlocked; }
    int64_t inboundForegroundLeaseUntilMs() const override { return c._service.foregroundLeaseUntilMs; }
    int64_t inboundForegroundLeaseLengthMs() const override { return ConnectivityService::kForegroundLeaseMs; }
    void inboundForegroundLeaseTaken(int64_t untilMs) override { c._service.foregroundLeaseUntilMs = untilMs; }
    void inboundKickRelayInbox() override { c._connectivity->_kickRelayInbox(); }
    QCoro::Task<void> inboundRefreshContactDevices(QString profileId) override
    {
        return c.refreshContactDevices(std::move(profileId));
    }
    void inboundNoteInteractiveActivity() override { c.noteInteractiveActivity(); }
    void inboundConversationChanged(const QString& convoId) override { c._raiseChange(kConversationChange, convoId); }
    void inboundConversationsChanged() override { c._raiseChange(kConversationsChange); }
    void inboundDevicesChanged(const QString& profileId) override { c._devices->raiseDevicesChange(profileId); }
    void inboundClearConversationTyping(const QString& convoId) override
    {
        if (c._peerCommands) {
            c._peerCommands->clearConversationTyping(convoId);
        }
    }
    void inboundKickDisappearingSweep() override { c._kickDisappearingSweep(); }
    QCoro::Task<void> inboundMaybeNotifyIncomingConvo(QString convoId, std::optional<QString> previewText,
        QString senderDeviceId, QString senderProfileId, int64_t eventAtMs, QString messageId) override
    {
        return c._notifications->maybeNotifyIncomingConvo(std::move(convoId), std::move(previewText),
            std::move(senderDeviceId), std::move(senderProfileId), eventAtMs, std::move(messageId));
    }

    AppController& c;
};

std::unique_ptr<InboundHost> AppController::_makeInboundHost()
{
    return std::make_unique<InboundWiring>(*this);
}

QCoro::Task<bool> AppController::handleDeliveredInBackground(QString msgId, QString ciphertextB64)
{
    return _inboundService->handleDeliveredInBackground(std::move(msgId), std::move(ciphertextB64));
}

void AppController::setInboundHandoffs(InboundHandoffs handoffs)
{
    // The reliability seam is the reliability service's own unless replaced.
    if (!handoffs.reliability && _reliability != nullptr) {
        handoffs.reliability = _reliability->inboundHandoff();
    }
    _inboundService->setInboundHandoffs(std::move(handoffs));
}

} // namespace quorvell
