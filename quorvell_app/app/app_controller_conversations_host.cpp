// What the conversations service asks of the controller: the store and the
// content cipher, the ids of this device and its profile, the own devices,
// whether changes may be raised, and the delivery service's receipts and
// own-device sends.

#include "app/app_controller.h"

#include "crypto/content_crypto_provider.h"
#include "storage/app_db.h"

namespace quorvell {

struct AppController::ConversationsWiring final : ConversationsHost {
    explicit ConversationsWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* conversationsStore() override { return c._db.get(); }
    ContentCryptoProvider* conversationsContentCrypto() override { return c._contentCrypto.get(); }
    std::optional<QString> conversationsDeviceId() const override { return c._identity.deviceId; }
    std::optional<QString> conversationsProfileId() const override { return c._identity.profileId; }
    QSet<QString> conversationsKnownOwnDeviceIds() const override { return c._devices->knownOwnDeviceIds(); }
    bool conversationsIsOwnDevice(const QString& deviceId) const override
    {
        return c._devices->isOwnDeviceId(deviceId);
    }
    bool conversationsInBackground() const override { return c._identity.backgroundInboundRuntime; }
    bool conversationsRussianSystemText() const override { return c._settingsService->_isRussianSystemEventLocale(); }
    bool conversationsChangesOpen() const override
    {
        return !c._identity.backgroundInboundRuntime && !c._changesClosed;
    }

    QCoro::Task<void> conversationsQueueReceipts(std::vector<ReceiptIntent> intents, int64_t nowMs) override
    {
        return c._reliability->_persistPendingReceiptIntents(std::move(intents), nowMs);
    }
    QCoro::Task<void> conversationsFlushReceipts() override
    {
        return c._reliability->_flushPendingReceiptsIgnoringErrors();
    }
    QCoro::Task<int> conversationsSendToOwnDevices(QString command) override
    {
        return c._delivery->_sendSelfMirrorControl(std::move(command));
    }
    void conversationsKickDisappearingSweep() override { c._kickDisappearingSweep(); }
    void conversationsRefreshPushPolicy() override { c._notifications->refreshPushNotificationPolicy(); }
    bool conversationsDisappearExpireEnabled() const override { return c._config->flags().disappearing.expireEnabled; }
    void conversationsKickOutbox() override
    {
        if (!c._service.transportBlocked) {
            c._connectivity->_kickRelayOutbox();
        }
    }

    AppController& c;
};

std::unique_ptr<ConversationsHost> AppController::_makeConversationsWiring()
{
    return std::make_unique<ConversationsWiring>(*this);
}

} // namespace quorvell
