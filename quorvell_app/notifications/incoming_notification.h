#pragma once

#include "core/diag_log.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class AppLocalizations;
class PreferencesStore;

// One message to be shown by the desktop notification service.
struct ChatNotifEvent {
    QString convoId;
    QString title;
    QString body;
    // A local image file that exists and is not empty.
    std::optional<QString> avatarPath;
    // The id a placeholder avatar is drawn from when there is no file.
    std::optional<QString> avatarSeed;

    bool operator==(const ChatNotifEvent&) const = default;
};

// A visible message that was just stored.
struct IncomingMessageNotice {
    QString convoId;
    // The visible text; none for attachments.
    std::optional<QString> text;
    QString senderDeviceId;
    QString senderProfileId;
    // The message's own time; 0 or less when missing.
    int64_t createdAtMs = 0;
    QString messageEventId;
    bool mentionsMe = false;
};

// The conversation row's fields the decision reads.
struct NotificationConvoRow {
    QString title;
    int64_t mutedUntilMs = 0;
    int64_t muted = 0;
    int64_t mutedMentionsOnly = 0;
};

// What the decision reads of the rest of the system, each only when a step
// needs it.
class NotificationLookups {
public:
    virtual ~NotificationLookups() = default;
    virtual bool isOwnDeviceId(const QString& deviceId) const = 0;
    virtual QString ownProfileId() const = 0;
    virtual QString ownDeviceId() const = 0;
    // The store is open (the preferences are the decider's own).
    virtual bool storeOpen() const = 0;
    // None when the conversation has no row.
    virtual std::optional<NotificationConvoRow> convoRow(const QString& convoId) = 0;
    // The requested profile's own nickname.
    virtual QString requestNickname(const QString& profileId) = 0;
    // The contact's display name (local name first when preferLocalName).
    virtual QString contactDisplayName(const QString& profileId, bool preferLocalName) = 0;
    virtual bool isSavedMessagesConvo(const QString& convoId) = 0;
    // The sender of a room message when the message does not name one.
    virtual std::optional<QString> roomSenderProfileId(
        const QString& convoId, const QString& senderDeviceId, const QString& senderProfileId)
        = 0;
    virtual QString roomMemberDisplayName(const QString& convoId, const QString& profileId) = 0;
    // Candidate avatar files; the decision checks that they exist.
    virtual QString visiblePeerAvatarPath(const QString& profileId) = 0;
    virtual QString roomAvatarPath(const QString& convoId) = 0;
    virtual QString roomMemberAvatarPath(const QString& convoId, const QString& profileId) = 0;
    // When a push for this message woke the application; 0 when none.
    virtual int64_t pushWokeAtMs(const QString& messageEventId) = 0;
};

// The catalogue texts the decision uses, in the interface's language.
struct NotificationTexts {
    QString room = QStringLiteral("Room");
    QString request = QStringLiteral("Request");
    QString genericContact = QStringLiteral("Chat");
    QString newMessage = QStringLiteral("New message");

    static NotificationTexts from(const AppLocalizations& l10n);
};

struct NotificationCue {
    bool sound = false;
    QString assetPath;
    bool vibrate = false;
};

struct SystemNotificationRequest {
    QString convoId;
    QString title;
    QString body;
    std::optional<QString> avatarPath;
    bool sound = false;
    bool vibrate = false;
};

struct NotificationDiag {
    QString name;
    DiagFields fields;
};

// What to do about one message: any of the three outputs, and the "notif"
// diagnostic events to write.
struct NotificationOutcome {
    std::optional<ChatNotifEvent> banner;
    std::optional<NotificationCue> cue;
    std::optional<SystemNotificationRequest> system;
    std::vector<NotificationDiag> events;
};

// Decides whether and how an incoming message is notified: own echoes, age,
// the two duplicate ledgers, the call gate, switches, mute, the
// conversation's policy and quiet hours, presentation, then the outputs for
// foreground, hosting mode and open conversation, rate-limited, with backlog
// right after coming to the foreground held back. One per controller.
class IncomingNotificationDecider {
public:
    static constexpr const char* kLedgerKey = "notif_dedup_msg_ids_v1";
    static constexpr int64_t kMaxAgeMs = 900'000;
    static constexpr int64_t kLedgerWindowMs = 86'400'000;
    static constexpr int kLedgerCap = 2'500;

    // `prefs` null: the preferences store is not open.
    IncomingNotificationDecider(PreferencesStore* prefs, int64_t constructedAtMs);

    void setPreferences(PreferencesStore* prefs) { _prefs = prefs; }
    void setDesktopHostedNotifications() { _desktopHosted = true; }
    bool desktopHosted() const { return _desktopHosted; }
    void setAppInForeground(bool foreground, int64_t nowMs);
    void setActiveCallInProgress(bool inProgress) { _callInProgress = inProgress; }
    void setActiveConversation(std::optional<QString> convoId) { _activeConvo = std::move(convoId); }

    NotificationOutcome decide(const IncomingMessageNotice& message, NotificationLookups& lookups,
        const NotificationTexts& texts, int64_t nowMs, int localHour);

    // The avatar seed of a banner.
    static std::optional<QString> inAppBannerAvatarSeed(const QString& convoId, const std::optional<QString>& peerId,
        const std::optional<QString>& roomSenderProfileId, bool showsSender);

    // The ledger as it is held now (for tests and diagnostics).
    const QHash<QString, int64_t>& ledger() const { return _ledger; }

private:
    void _ensureNotifiedDedupLoaded(int64_t nowMs);
    void _persistNotifiedDedupBestEffort(int64_t nowMs);
    std::optional<QString> _resolveNotificationAvatarPath(NotificationLookups& lookups, const QString& convoId,
        const std::optional<QString>& roomSender, bool showsSender) const;

    PreferencesStore* _prefs;
    bool _desktopHosted = false;
    bool _foreground = true;
    int64_t _foregroundSinceMs;
    bool _callInProgress = false;
    std::optional<QString> _activeConvo;
    QHash<QString, int64_t> _ledger;
    bool _ledgerLoaded = false;
    int64_t _ledgerPersistedAtMs = 0;
    int64_t _lastAnyNotifiedAtMs = 0;
    QHash<QString, int64_t> _lastNotifiedAtMs;
};

// A one-line preview of a message text for a notification body: command
// texts shown as what they display, markup flattened, spoilers masked.
QString notificationPlainPreview(const QString& text);

} // namespace quorvell
