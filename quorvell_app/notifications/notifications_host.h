#pragma once

#include "notifications/incoming_notification.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quorvell {

class AppLocalizations;
class PreferencesStore;

// What the notification decision needs to know of a profile.
struct NotificationPeerInfo {
    // The contact's display name as the user sees it (local name first where
    // asked), empty when unknown.
    QString displayName;
    // The name the profile gave itself.
    QString nickname;
    // The visible avatar file, empty when none.
    QString avatarPath;
};

// What the notifications service reaches of the controller.
class NotificationsHost {
public:
    virtual ~NotificationsHost() = default;
    // Null while the preferences are not open.
    virtual PreferencesStore* notifPreferences() = 0;
    virtual bool notifStoreOpen() const = 0;
    virtual bool notifIsOwnDeviceId(const QString& deviceId) const = 0;
    virtual QString notifOwnProfileId() const = 0;
    virtual QString notifOwnDeviceId() const = 0;
    virtual bool notifIsSavedMessagesConvo(const QString& convoId) const = 0;
    // None when the conversation has no row.
    virtual QCoro::Task<std::optional<NotificationConvoRow>> notifConvoRow(QString convoId) = 0;
    virtual QCoro::Task<NotificationPeerInfo> notifPeerInfo(QString profileId, bool preferLocalName) = 0;
    // The interface texts of the effective locale.
    virtual std::unique_ptr<AppLocalizations> notifLocalizations() const = 0;
    // What a notification's actions do: send a direct message (the text is
    // already made safe to send), mark a conversation read.
    virtual QCoro::Task<void> notifSendMessage(QString peerProfileId, QString text) = 0;
    virtual QCoro::Task<void> notifMarkChatRead(QString convoId) = 0;
    // Push registration: whether a relay client exists, and the
    // conversations the store shows as muted now (at most 10,000 rows read).
    virtual bool notifRelayClientPresent() const = 0;
    virtual QCoro::Task<QStringList> notifMutedNowConvoIds() = 0;
};

} // namespace quorvell
