#pragma once

#include "notifications/incoming_notification.h"
#include "notifications/push_registration.h"
#include "session/session_service.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

class NotificationsHost;

// What the user did with a shown notification.
struct NotificationResponse {
    QString actionId;
    QString input;
    // The conversation id the notification carries.
    QString payload;
    // A tap on the notification itself rather than on one of its actions.
    bool tapped = false;
};
class RuntimeContext;

// Incoming-message notifications of one account: looks up what the decision
// needs, runs it, writes its diagnostic events and hands the result on. On
// the desktop every notification goes out as an inAppNotification for the
// desktop notification service; this service shows no system notification
// itself.
class NotificationsService : public QObject, public SessionService {
    Q_OBJECT

public:
    NotificationsService(RuntimeContext& ctx, NotificationsHost& host);

    const char* serviceName() const override { return "notifications"; }
    void stop() override { _stopped = true; }

    // Called after an incoming visible message is stored; never throws.
    QCoro::Task<void> maybeNotifyIncomingConvo(QString convoId, std::optional<QString> text, QString senderDeviceId,
        QString senderProfileId, int64_t createdAtMs, QString messageEventId, bool mentionsMe = false);

    // Switched once by the desktop root; never switched back.
    void setDesktopHostedNotifications() { _decider.setDesktopHostedNotifications(); }
    void setAppInForeground(bool foreground);
    void setActiveCallInProgress(bool inProgress) { _decider.setActiveCallInProgress(inProgress); }
    // The conversation shown by the full-window conversation screen; each
    // call starts a new generation, which it returns.
    int64_t setActiveConversation(const QString& convoId);
    // Only the screen that set the mark clears it: a replaced screen's
    // clear (an older generation) leaves the newer screen's mark.
    void clearActiveConversation(const QString& convoId, int64_t generation);
    std::optional<QString> activeConversation() const { return _activeConvo; }

    static constexpr const char* kMessageCategoryId = "quorvell_chat_message_actions_v1";
    static constexpr const char* kReplyActionId = "quorvell_msg_reply_v1";
    static constexpr const char* kMarkReadActionId = "quorvell_msg_mark_read_v1";
    // The category (with reply and mark-read actions) of a conversation's
    // notifications; none for message requests, which offer no actions.
    static std::optional<QString> _darwinCategoryIdForConvo(const QString& convoId);

    // Handles a reply, mark-read, other action or tap; never throws.
    QCoro::Task<void> _handleLocalNotificationResponse(NotificationResponse response);
    QCoro::Task<void> _emitNotificationTap(QString convoId);
    QCoro::Task<void> _handleNotificationMarkRead(QString convoId);
    QCoro::Task<void> _handleNotificationReply(QString convoId, QString text);

    // The controller's own system notifications are not permitted on this
    // desktop; the decision's system output is then dropped.
    void _initLocalNotifications() { _systemNotificationsPermitted = false; }
    bool systemNotificationsPermitted() const { return _systemNotificationsPermitted; }

    // ---- Notification settings that also refresh the push policy ----
    bool setGlobalNotificationPrivacyLevel(int64_t level);
    bool setChatNotificationPrivacyOverride(const QString& convoId, std::optional<int64_t> level);
    std::optional<int> getChatNotificationPrivacyOverride(const QString& convoId) const;

    // ---- Push registration ----
    // One sync at a time; requests during a sync collapse into one more.
    // Without a push service the token is always missing: the sync records
    // its attempt, builds the policy snapshot and reports "token_missing".
    QCoro::Task<void> _syncPushTokenBestEffort();
    void refreshPushNotificationPolicy();
    const PushRegistrationDiagnostics& pushRegistrationDiagnostics() const { return _push; }
    QStringList pushRegistrationTechnicalLines() const { return _push.technicalLines(); }
    // The snapshot the last sync built.
    const QString& lastPushPolicySnapshotB64() const { return _lastPolicySnapshot; }

Q_SIGNALS:
    // A message for the desktop notification service (lost when nobody
    // listens).
    void inAppNotification(const quorvell::ChatNotifEvent& event);
    // The short in-app sound or haptic tap for whoever plays it.
    void inAppCue(const quorvell::NotificationCue& cue);

private:
    RuntimeContext& _ctx;
    NotificationsHost& _host;
    IncomingNotificationDecider _decider;
    std::optional<QString> _activeConvo;
    int64_t _activeConvoGeneration = 0;
    bool _stopped = false;
    bool _systemNotificationsPermitted = true;
    PushRegistrationDiagnostics _push;
    bool _pushResyncRequested = false;
    QString _lastPolicySnapshot;
};

} // namespace quorvell
