#pragma once

// What the peer commands service asks of the account it works for. The
// controller answers; tests answer with a small fake.

#include "commands/peer_command_rules.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvell {

class AppDb;
class ContentCryptoProvider;
class PreferencesStore;

class PeerCommandsHost {
public:
    virtual ~PeerCommandsHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* commandsStore() = 0;
    // The cipher of the stored local copies, or null while there is none.
    virtual ContentCryptoProvider* commandsContentCrypto() = 0;
    // The account's preferences, or null before they are open.
    virtual PreferencesStore* commandsPreferences() = 0;
    virtual QString commandsOwnProfileId() const = 0;
    virtual QString commandsOwnDeviceId() const = 0;
    virtual bool commandsIsOwnDevice(const QString& deviceId) const = 0;
    // This device and the other devices of the profile known so far.
    virtual QStringList commandsOwnDeviceIds() const = 0;
    // A device seen speaking for the own profile.
    virtual void commandsRememberOwnDevice(const QString& deviceId) = 0;
    // Whether this device is in the rollout that sends typing only to
    // online devices (its stale starts are dropped).
    virtual bool commandsEphemeralOnlineOnly() const = 0;
    // The user's own name and picture as reactions carry them.
    virtual std::optional<QString> commandsOwnNickname() const = 0;
    virtual std::optional<QString> commandsOwnAvatarPath() const = 0;
    // The conversation changed (its timeline, reactions, pins or typing).
    virtual void commandsConversationChanged(const QString& convoId) = 0;
    // Messages were read or stored with a timer.
    virtual void commandsKickDisappearingSweep() = 0;
    // A new contact: its devices and profile, started and not awaited.
    virtual void commandsRefreshContact(const QString& profileId) = 0;
    // The room and the sender's standing in it; a room this build does not
    // know answers "no room".
    virtual QCoro::Task<RoomFacts> commandsRoomFacts(QString roomConvoId, QString senderProfileId) = 0;
    // Steps of the conversation features that follow a mirrored change or a
    // timer command: the personal section's membership, the retention pass
    // of a new auto-delete period, the folder list, the push policy after a
    // mute and the local notice of a timer change.
    virtual QCoro::Task<void> commandsSetConvoPersonal(QString convoId, bool personal) = 0;
    virtual QCoro::Task<void> commandsApplyAutoDeleteRetention(QString convoId) = 0;
    virtual void commandsRefreshChatFolders() = 0;
    virtual void commandsRefreshPushPolicy() = 0;
    virtual QCoro::Task<void> commandsInsertConvoTimerNotice(
        int64_t atMs, bool outgoing, QString convoId, QString noticeKey, std::optional<int64_t> seconds)
        = 0;
    // A room command whose sender's membership is not settled yet; the
    // rooms keep it for a replay.
    virtual void commandsParkDeferredRoomCommand(QString roomConvoId, QString senderProfileId, QString text,
        QString ciphertextB64, QString messageId, QString senderDeviceId, int64_t createdAtMs)
        = 0;
};

} // namespace quorvell
