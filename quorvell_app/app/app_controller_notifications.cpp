// What the notifications service reaches of the controller: the
// preferences, the own ids, the conversation row and what the store knows of
// a profile (name and avatar), the interface's language, and the sending and
// read marking that a notification's actions use.

#include "app/app_controller.h"

#include "core/clock.h"
#include "l10n/app_localizations.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"

#include <QFileInfo>

namespace quorvell {

namespace {

QString existingAvatar(const std::optional<QString>& path)
{
    const QString p = path.value_or(QString()).trimmed();
    return !p.isEmpty() && QFileInfo(p).isFile() ? p : QString();
}

} // namespace

struct AppController::NotificationsWiring final : NotificationsHost {
    explicit NotificationsWiring(AppController& controller)
        : c(controller)
    {
    }

    PreferencesStore* notifPreferences() override { return c._prefs.get(); }
    bool notifStoreOpen() const override { return c._db != nullptr && !c._disposed; }
    bool notifIsOwnDeviceId(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }
    QString notifOwnProfileId() const override { return c._identity.profileId.value_or(QString()); }
    QString notifOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()); }
    bool notifIsSavedMessagesConvo(const QString& convoId) const override
    {
        return c._conversations->isSavedMessagesConvo(convoId);
    }
    QCoro::Task<std::optional<NotificationConvoRow>> notifConvoRow(QString convoId) override
    {
        AppDb* db = c._db.get();
        if (db == nullptr) {
            co_return std::nullopt;
        }
        const std::optional<DbRow> row = co_await db->conversations().convoGet(std::move(convoId));
        if (!row) {
            co_return std::nullopt;
        }
        co_return NotificationConvoRow{row->text(u"title"), row->integer(u"muted_until_ms"), row->integer(u"muted"),
            row->integer(u"muted_mentions_only")};
    }
    QCoro::Task<NotificationPeerInfo> notifPeerInfo(QString profileId, bool preferLocalName) override
    {
        NotificationPeerInfo info;
        AppDb* db = c._db.get();
        if (db == nullptr) {
            co_return info;
        }
        QPointer<AppController> self(&c);
        const std::optional<DbRow> contact = co_await db->contacts().contactGet(profileId);
        if (!self || c._db.get() != db) {
            co_return info;
        }
        const std::optional<DbRow> meta = co_await db->contacts().profileMetaGet(profileId);
        const QString localName = contact ? contact->text(u"display_name").trimmed() : QString();
        const bool custom = contact && contact->integer(u"display_name_is_custom") != 0;
        info.nickname = meta ? meta->text(u"nickname").trimmed() : QString();
        // A name the user gave (or the saved-messages conversation's own)
        // before the published one; a stored name that is the id itself is
        // no name.
        if (!localName.isEmpty() && (custom || preferLocalName)) {
            info.displayName = localName;
        } else if (!info.nickname.isEmpty()) {
            info.displayName = info.nickname;
        } else if (localName != profileId) {
            info.displayName = localName;
        }
        info.avatarPath = existingAvatar(contact ? contact->optText(u"avatar_path") : std::nullopt);
        if (info.avatarPath.isEmpty() && meta) {
            info.avatarPath = existingAvatar(meta->optText(u"avatar_path"));
        }
        co_return info;
    }
    std::unique_ptr<AppLocalizations> notifLocalizations() const override { return c._settingsService->_appL10n(); }
    QCoro::Task<void> notifSendMessage(QString peerProfileId, QString text) override
    {
        return c.sendMessage(std::move(peerProfileId), std::move(text));
    }
    QCoro::Task<void> notifMarkChatRead(QString convoId) override { return c.markChatRead(std::move(convoId)); }
    bool notifRelayClientPresent() const override { return c._relay != nullptr; }
    QCoro::Task<QStringList> notifMutedNowConvoIds() override
    {
        QStringList out;
        AppDb* db = c._db.get();
        if (db == nullptr) {
            co_return out;
        }
        QPointer<AppController> self(&c);
        const DbRows rows = co_await db->conversations().convoList(10'000);
        if (!self) {
            co_return out;
        }
        const int64_t now = c._ctx.clock().nowMs();
        for (const DbRow& row : rows) {
            const int64_t until = row.integer(u"muted_until_ms");
            const bool muted = until == -1 || (until > 0 ? until > now : row.integer(u"muted") != 0);
            if (muted) {
                out.push_back(row.text(u"convo_id").trimmed());
            }
        }
        co_return out;
    }

    AppController& c;
};

// This desktop's own system notifications stay off: messages reach the user
// through the desktop notification service, which listens to the
// notifications service's inAppNotification. No push service here, so there
// are no push-wake streams to follow.
QCoro::Task<void> AppController::_initLocalNotifications()
{
    _notifications->_initLocalNotifications();
    co_return;
}

// The sweep of expired messages is the conversations service's; every
// caller (stored messages, read marking, new flags, history) kicks it here.
void AppController::_kickDisappearingSweep()
{
    _conversations->_kickDisappearingSweep();
}

std::unique_ptr<NotificationsHost> AppController::_makeNotificationsWiring()
{
    return std::make_unique<NotificationsWiring>(*this);
}

} // namespace quorvell
