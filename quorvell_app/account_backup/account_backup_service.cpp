#include "account_backup/account_backup_service.h"

#include "account_backup/account_backup_p.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"

#include <algorithm>

namespace quorvell {

namespace account_backup_detail {

QString failureMessage(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString shortErrorTag(const std::exception_ptr& failure)
{
    const QString text = failureMessage(failure).toLower();
    QString out;
    bool dash = false;
    for (const QChar c : text) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
            if (dash && !out.isEmpty()) {
                out.append(u'-');
            }
            dash = false;
            out.append(c);
        } else {
            dash = true;
        }
        if (out.size() >= 20) {
            break;
        }
    }
    return out.left(20);
}

} // namespace account_backup_detail

BackupStateError::BackupStateError(const QString& message)
    : std::runtime_error("Bad state: " + message.toStdString())
    , _message(message)
{
}

const QStringList& AccountBackupService::snapshotTables()
{
    static const QStringList tables{QStringLiteral("conversations"), QStringLiteral("contacts"),
        QStringLiteral("events"), QStringLiteral("requests"), QStringLiteral("blocked_profiles"),
        QStringLiteral("profile_meta"), QStringLiteral("message_reactions"), QStringLiteral("group_members"),
        QStringLiteral("group_settings"), QStringLiteral("group_memberships"), QStringLiteral("group_admins"),
        QStringLiteral("group_invite_links"), QStringLiteral("room_message_receipts"),
        QStringLiteral("group_posting_state"), QStringLiteral("attachments"), QStringLiteral("sticker_packs"),
        QStringLiteral("sticker_pack_stickers")};
    return tables;
}

AccountBackupService::AccountBackupService(RuntimeContext& ctx, AccountBackupHost& host)
    : _ctx(ctx)
    , _host(host)
    , _uploadGate(ctx.scheduler().sharedClock())
{
}

AccountBackupService::~AccountBackupService() = default;

void AccountBackupService::startLocal()
{
    PreferencesStore& prefs = _host.backupPreferences();
    _autoEnabled = prefs.getBool(QString::fromLatin1(kAutoEnabledKey)).value_or(false);
    _autoServerEnabled = prefs.getBool(QString::fromLatin1(kAutoServerEnabledKey)).value_or(true);
    _autoDeviceEnabled = prefs.getBool(QString::fromLatin1(kAutoDeviceEnabledKey)).value_or(true);
    _includeMedia = prefs.getBool(QString::fromLatin1(kIncludeMediaKey)).value_or(false);
    _autoIntervalMin
        = std::clamp<int64_t>(prefs.getInt(QString::fromLatin1(kAutoIntervalKey)).value_or(kDefaultIntervalMin),
            kMinIntervalMin, kMaxIntervalMin);
}

void AccountBackupService::stop()
{
    _stopped = true;
}

void AccountBackupService::_throwIfTransportBlocked() const
{
    if (const auto reason = _host.backupTransportBlockedReason()) {
        throw BackupStateError(reason->trimmed().isEmpty() ? QStringLiteral("Transport blocked by policy") : *reason);
    }
}

QString AccountBackupService::_documentsDir() const
{
    return _ctx.paths().applicationDocumentsDirectory();
}

} // namespace quorvell
