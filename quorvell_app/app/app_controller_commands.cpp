// What the peer commands service reaches of the controller: the store, the
// content key, the preferences, the own ids and devices, the contact
// refresh and the change topics. Rooms are not in this build: a room's
// command finds its room in the store but no member in it, and what could
// wait for the membership is logged, not kept.

#include "app/app_controller.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"

namespace quorvell {

struct AppController::PeerCommandsWiring final : PeerCommandsHost {
    explicit PeerCommandsWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* commandsStore() override { return c._db.get(); }
    ContentCryptoProvider* commandsContentCrypto() override { return c._contentCrypto.get(); }
    PreferencesStore* commandsPreferences() override { return c._prefs.get(); }
    QString commandsOwnProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    QString commandsOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    bool commandsIsOwnDevice(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }
    QStringList commandsOwnDeviceIds() const override
    {
        QStringList ids = c._devices->knownOwnDeviceIds().values();
        const QString own = commandsOwnDeviceId();
        if (!own.isEmpty() && !ids.contains(own)) {
            ids << own;
        }
        return ids;
    }
    void commandsRememberOwnDevice(const QString& deviceId) override { c._devices->_rememberOwnDeviceId(deviceId); }
    bool commandsEphemeralOnlineOnly() const override
    {
        return c._config->flags().multidevice.ephemeralOnlineOnlyFor(commandsOwnDeviceId());
    }
    std::optional<QString> commandsOwnNickname() const override { return std::nullopt; }
    std::optional<QString> commandsOwnAvatarPath() const override { return std::nullopt; }
    void commandsConversationChanged(const QString& convoId) override
    {
        if (convoId.isEmpty()) {
            c._raiseChange(kConversationsChange);
        } else {
            c._raiseChange(kConversationChange, convoId);
        }
    }
    void commandsKickDisappearingSweep() override { c._kickDisappearingSweep(); }
    void commandsRefreshContact(const QString& profileId) override
    {
        detach(c.refreshContactDevices(profileId), &c._ctx.diag(), "qr_pair_devices");
    }
    QCoro::Task<RoomFacts> commandsRoomFacts(QString roomConvoId, QString senderProfileId) override
    {
        Q_UNUSED(senderProfileId);
        RoomFacts facts;
        if (AppDb* store = c._db.get()) {
            facts.roomExists = (co_await store->conversations().convoGet(roomConvoId)).has_value();
        }
        co_return facts;
    }
    // The personal section as the rest of this build keeps it.
    QCoro::Task<void> commandsSetConvoPersonal(QString convoId, bool personal) override
    {
        if (PreferencesStore* prefs = c._prefs.get()) {
            const QString key = QStringLiteral("personal_convo_ids_v1");
            QStringList ids = prefs->getStringList(key).value_or(QStringList());
            ids.removeAll(convoId);
            if (personal) {
                ids << convoId;
            }
            prefs->setStringList(key, ids);
        }
        co_return;
    }
    // Retention, the folder list, the push policy and the timer notices come
    // with the conversation features; until then these steps do nothing.
    QCoro::Task<void> commandsApplyAutoDeleteRetention(QString) override { co_return; }
    void commandsRefreshChatFolders() override { }
    void commandsRefreshPushPolicy() override { }
    QCoro::Task<void> commandsInsertConvoTimerNotice(int64_t, bool, QString, QString, std::optional<int64_t>) override
    {
        co_return;
    }
    void commandsParkDeferredRoomCommand(QString roomConvoId, QString senderProfileId, QString text,
        QString ciphertextB64, QString messageId, QString senderDeviceId, int64_t createdAtMs) override
    {
        Q_UNUSED(text);
        Q_UNUSED(ciphertextB64);
        Q_UNUSED(createdAtMs);
        c._ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("room_command_not_parked"),
            {{QStringLiteral("room"), DiagLog::pfx(roomConvoId)},
                {QStringLiteral("sender"), DiagLog::pfx(senderProfileId)},
                {QStringLiteral("msg"), DiagLog::pfx(messageId)},
                {QStringLiteral("sender_dev"), DiagLog::pfx(senderDeviceId)}});
    }

    AppController& c;
};

std::unique_ptr<PeerCommandsHost> AppController::_makePeerCommandsWiring()
{
    return std::make_unique<PeerCommandsWiring>(*this);
}

} // namespace quorvell
