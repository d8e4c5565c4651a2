#pragma once

// What the backup service asks of the account it works for: the store, the
// preferences and the key-server client, the identity, the transport policy,
// the interface's choices it validates, the ending every identity change
// shares, and the control-message path of the guardian commands. The session
// (for now the controller) answers; tests answer with a small fake.

#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quorvell {

class AppDb;
class AppLocalizations;
class KeysClient;
class PreferencesStore;

class AccountBackupHost {
public:
    virtual ~AccountBackupHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* backupStore() = 0;
    // The account's preferences (opened when asked first).
    virtual PreferencesStore& backupPreferences() = 0;
    // The key-server client, or null before the network phase.
    virtual KeysClient* backupKeysClient() = 0;
    // This device's and its profile's ids, trimmed; empty while unknown.
    virtual QString backupProfileId() const = 0;
    virtual QString backupDeviceId() const = 0;
    // The reason the transport policy blocks all server traffic ("" when it
    // gives none); none while traffic is allowed.
    virtual std::optional<QString> backupTransportBlockedReason() const = 0;
    // "keys=<origin>;relay=<origin>" of the servers in use.
    virtual QString backupCurrentServerBinding() const = 0;
    // The stored form of an interface choice read from a backup ("default_chat_wallpaper_v1",
    // "app_theme_preset_id_v1", "chat_bubble_style_preset_id_v1", "nickname_style_preset_id_v1",
    // "indicator_color_preset_id_v1", "settings_account_bio_v1", "quorvell_my_frame_id",
    // "quorvell_my_cover_id"): normalised, or none when this build does not accept it.
    virtual std::optional<QString> backupAcceptedChoice(const QString& preferenceKey, const QString& value) const = 0;
    // The texts in the interface's language.
    virtual std::unique_ptr<AppLocalizations> backupLocalizations() const = 0;
    // The blob ids of the attachments and stickers of disappearing messages,
    // whose files never go into a backup.
    virtual QCoro::Task<QSet<QString>> backupDisappearingMediaBlobIds() = 0;
    // Raises the account's change notification.
    virtual void backupRaiseChange() = 0;

    // ---- Identity changes ----
    // Stops the running system: timers cancelled, network clients
    // discarded, the store closed and forgotten.
    virtual QCoro::Task<void> backupStopRuntime() = 0;
    // Removes the cached pictures of profiles (own and others').
    virtual QCoro::Task<void> backupClearLocalProfileMediaCaches() = 0;
    virtual void backupSetDesktopAuthRequired(bool required) = 0;
    virtual void backupMarkOnboardingComplete() = 0;
    // The shared ending: "keys_published_v1*" removed, the runtime reset to
    // `deviceId` with these own devices (link requests awaiting an answer
    // cancelled), the change notification and the restart event.
    virtual QCoro::Task<void> backupRestartForNewIdentity(QString deviceId, QStringList ownDeviceIds) = 0;
    // After a restore that failed and was rolled back: the runtime was
    // stopped; the root restarts it on the previous identity.
    virtual void backupRestartAfterFailedRestore() = 0;

    // ---- Guardian commands ----
    // Sends a control text to a profile's devices (queued when none is
    // reachable, 604,800 s to live). strict: failures reach the caller and
    // the outbox is flushed before returning.
    virtual QCoro::Task<void> backupSendControlMessage(QString toProfileId, QString text, bool strict) = 0;
};

} // namespace quorvell
