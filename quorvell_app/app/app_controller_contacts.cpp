// What the contacts service asks of the controller: the store, the ids, the
// key server and relay calls signed by this device, the unverified-device
// switch, the conversation steps and the change topics. Until the profiles
// service lands, peers' published profiles are read from the store as they
// stand.

#include "app/app_controller.h"
#include "app/relay_client_session.h"

#include "contacts/contacts_host.h"
#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "security/auth_signer.h"
#include "security/qr_payload.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "transport/keys_client.h"
#include "transport/relay_client.h"
#include "transport/relay_http_api.h"

namespace quorvell {

struct AppController::ContactsWiring final : ContactsHost {
    explicit ContactsWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* contactsStore() override { return c._db.get(); }
    QString contactsOwnProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    QString contactsOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    bool contactsIsOwnDevice(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }
    void contactsAddKnownOwnDevice(const QString& deviceId) override { c._devices->_rememberOwnDeviceId(deviceId); }
    bool contactsTransportBlocked() const override { return c._service.transportBlocked; }
    bool contactsKeysAvailable() const override { return c._keys != nullptr; }
    bool contactsRelayAvailable() const override { return c._relayClient() != nullptr; }

    KeysClient& keys() const
    {
        if (!c._keys) {
            throw std::runtime_error("keys client not ready");
        }
        return *c._keys;
    }
    QCoro::Task<bool> contactsProfileExists(QString profileId) override { return keys().profileExists(profileId); }
    QCoro::Task<std::optional<QString>> contactsPublishedNickname(QString profileId) override
    {
        const ProfileMeta meta = co_await keys().getProfileMeta(profileId);
        co_return meta.nickname;
    }
    QCoro::Task<std::vector<ProfileSearchItem>> contactsSearchProfiles(QString query, bool signedByDevice) override
    {
        AppController& controller = c;
        QPointer<AppController> self(&controller);
        std::optional<RequestSignature> signature;
        if (signedByDevice) {
            const QString own = contactsOwnDeviceId();
            std::function<QByteArray(int64_t, QString)> text = [own, query](int64_t ts, QString nonce) {
                return AuthSigner::keysProfileSearchMessage(own, query, ts, nonce);
            };
            signature = co_await controller._signKeysRequest(std::move(text));
            if (!self) {
                co_return {};
            }
        }
        co_return co_await keys().searchProfiles(query, signature);
    }
    QCoro::Task<std::optional<QString>> contactsLookupProfileForDeviceAuthed(QString deviceId) override
    {
        AppController& controller = c;
        QPointer<AppController> self(&controller);
        const QString own = contactsOwnDeviceId();
        std::function<QByteArray(int64_t, QString)> text = [own, deviceId](int64_t ts, QString nonce) {
            return AuthSigner::keysDeviceLookupMessage(own, deviceId, ts, nonce);
        };
        const RequestSignature signature = co_await controller._signKeysRequest(std::move(text));
        if (!self || !controller._keys) {
            co_return std::nullopt;
        }
        co_return co_await controller._keys->lookupProfileByDeviceAuthed(deviceId, signature);
    }

    RelayHttpApi& relay() const
    {
        RelayClient* client = c._relayClient();
        if (client == nullptr) {
            throw std::runtime_error("relay client not ready");
        }
        return client->httpApi();
    }
    QCoro::Task<void> contactsRelaySetProfileBlocked(bool blocked, QString profileId) override
    {
        return relay().setProfileBlocked(blocked, profileId);
    }
    QCoro::Task<QStringList> contactsRelayListBlocked() override { return relay().listBlockedProfiles(); }

    bool contactsBlockUnverified() const override { return c._settings.blockUnverified; }
    void contactsSetBlockUnverified(bool value) override
    {
        c._settings.blockUnverified = value;
        c._preferences().setBool(QStringLiteral("block_unverified_v1"), value);
        c._raiseChange(kSettingsChange, QStringLiteral("block_unverified_v1"));
    }

    QCoro::Task<void> contactsDeleteChat(QString convoId) override
    {
        if (!c._db) {
            co_return;
        }
        co_await c._db->conversations().deleteConversationData(convoId);
    }
    // Typing indicators come with the conversation features.
    void contactsClearConversationTyping(QString) override { }
    void contactsKickDisappearingSweep() override { c._kickDisappearingSweep(); }
    void contactsKickOutbox() override { c._connectivity->_kickRelayOutbox(); }
    QCoro::Task<void> contactsQueueReceipts(std::vector<ReceiptIntent> intents, int64_t nowMs) override
    {
        return c._reliability->_persistPendingReceiptIntents(std::move(intents), nowMs);
    }
    QCoro::Task<void> contactsFlushReceipts() override { return c._reliability->_flushPendingReceiptsIgnoringErrors(); }
    void contactsDropConversationListCache() override { c._raiseChange(kConversationsChange); }
    QStringList contactsOwnDeviceIds() const override
    {
        const QSet<QString>& known = c._devices->knownOwnDeviceIds();
        return QStringList(known.begin(), known.end());
    }
    const ContentCryptoProvider* contactsContentCipher() const override { return c._contentCrypto.get(); }
    QString contactsLocalizedText(const QStringList& t) const override
    {
        return c._settingsService->_localizedText(
            t.value(0), t.value(1), t.value(2), t.value(3), t.value(4), t.value(5), t.value(6), t.value(7));
    }
    void contactsChanged(const char* what, const QString& id) override { c._raiseChange(what, id); }

    AppController& c;
};

void AppController::_addContactsService()
{
    _contactsWiring = std::make_unique<ContactsWiring>(*this);
    _peerProfiles = std::make_unique<StoredPeerProfiles>(
        [this] { return !_prefs || _prefs->getBool(QStringLiteral("allow_nickname_lookup_v1")).value_or(true); });
    _contacts = &_session->add<ContactsService>(
        _ctx, *_contactsWiring, *_delivery, *_peerProfiles, defaultContactLinkHosts().first());
}

} // namespace quorvell
