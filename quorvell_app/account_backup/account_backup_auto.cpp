// The backup files on this computer and the automatic backup: its settings,
// its schedule, its guards against overwriting a fuller backup, and the
// health the settings screens show.

#include "account_backup/account_backup_p.h"
#include "account_backup/account_backup_service.h"
#include "backup/backup_password_policy.h"
#include "backup/safe_backup_regression_guard.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "l10n/app_localizations.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "storage/app_db_events.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace quorvell {

using account_backup_detail::failureMessage;
using account_backup_detail::shortErrorTag;

namespace {

void writeWholeFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error(("cannot write " + path).toStdString());
    }
}

// "safe_backup_" + ISO 8601 UTC time (milliseconds, microseconds when not
// zero) with ":" replaced by "-" + ".quorvell".
QString datedFileName(int64_t nowMs)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC);
    QString stamp = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
    stamp.replace(u':', u'-');
    return QStringLiteral("safe_backup_") + stamp + QStringLiteral(".quorvell");
}

} // namespace

QCoro::Task<QString> AccountBackupService::saveSafeBackupToDevice(bool includeMedia, QString password)
{
    const QString text = co_await createSafeBackupPayload(includeMedia, password);
    const QString folder = QDir::cleanPath(_documentsDir()) + u'/' + QLatin1String(kBackupFolder);
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error("cannot create the backup folder");
    }
    const int64_t now = _ctx.clock().nowMs();
    const QByteArray bytes = text.toUtf8();
    const QString latest = folder + u'/' + QLatin1String(kLatestFileName);
    writeWholeFile(folder + u'/' + datedFileName(now), bytes);
    writeWholeFile(latest, bytes);
    _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("device_saved"),
        {{QStringLiteral("bytes"), static_cast<qlonglong>(text.size())}, {QStringLiteral("media"), includeMedia}});
    PreferencesStore& prefs = _host.backupPreferences();
    prefs.setString(QString::fromLatin1(kLastDevicePathKey), latest);
    prefs.setInt(QString::fromLatin1(kLastDeviceSavedKey), now);
    // A copy at the path the user chose, unless that is the latest file itself.
    const QString external = prefs.getString(QString::fromLatin1(kExternalPathKey)).value_or(QString()).trimmed();
    if (!external.isEmpty() && QDir::cleanPath(external) != QDir::cleanPath(latest)) {
        QDir().mkpath(QFileInfo(external).absolutePath());
        writeWholeFile(external, bytes);
    }
    co_await _rememberBackedUpEventCount();
    co_return latest;
}

void AccountBackupService::rememberSafeBackupExternalFilePath(const QString& path)
{
    const QString p = path.trimmed();
    if (!p.isEmpty()) {
        _host.backupPreferences().setString(QString::fromLatin1(kExternalPathKey), p);
    }
}

QCoro::Task<void> AccountBackupService::_rememberBackedUpEventCount()
{
    try {
        AppDb* db = _host.backupStore();
        if (db == nullptr) {
            co_return;
        }
        auto alive = _lifetime.token();
        const std::optional<int64_t> count = co_await db->events().countEventsOrNull();
        if (!alive) {
            co_return;
        }
        if (!count) {
            _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("event_count_unavailable"), {});
            co_return;
        }
        _host.backupPreferences().setInt(QString::fromLatin1(kLastEventCountKey), *count);
    } catch (...) {
    }
}

QString AccountBackupService::safeBackupLastAutoError()
{
    return _host.backupPreferences().getString(QString::fromLatin1(kLastAutoErrorKey)).value_or(QString()).trimmed();
}

int64_t AccountBackupService::safeBackupLastAutoSuccessAtMs()
{
    return _host.backupPreferences().getInt(QString::fromLatin1(kLastAutoSuccessKey)).value_or(0);
}

int64_t AccountBackupService::safeBackupLastDeviceSavedAtMs()
{
    return _host.backupPreferences().getInt(QString::fromLatin1(kLastDeviceSavedKey)).value_or(0);
}

int64_t AccountBackupService::safeBackupLastAnySuccessAtMs()
{
    const int64_t server = _host.backupPreferences().getInt(QString::fromLatin1(kLastServerSavedKey)).value_or(0);
    return std::max({safeBackupLastAutoSuccessAtMs(), safeBackupLastDeviceSavedAtMs(), server});
}

SafeBackupHealth AccountBackupService::safeBackupHealth()
{
    if (!_autoEnabled) {
        return SafeBackupHealth::off;
    }
    if (!safeBackupLastAutoError().isEmpty()) {
        return SafeBackupHealth::failing;
    }
    const int64_t last = safeBackupLastAnySuccessAtMs();
    if (last < 1) {
        return SafeBackupHealth::pending;
    }
    if (_ctx.clock().nowMs() - last > _autoIntervalMin * 60'000 * 3) {
        return SafeBackupHealth::stale;
    }
    return SafeBackupHealth::ok;
}

void AccountBackupService::_clearSafeBackupError()
{
    PreferencesStore& prefs = _host.backupPreferences();
    if (!prefs.getString(QString::fromLatin1(kLastAutoErrorKey)).value_or(QString()).isEmpty()) {
        prefs.remove(QString::fromLatin1(kLastAutoErrorKey));
        _notify();
    }
}

namespace {

// Parameters by value: the kick outlives the call that started it.
QCoro::Task<void> runKickedAutoBackup(AccountBackupService* service, LifetimeToken alive, DiagLog* diag)
{
    try {
        co_await service->_maybeRunAutoSafeBackup(true);
    } catch (...) {
        if (alive) {
            diag->event(QStringLiteral("backup"), QStringLiteral("immediate_kick_failed"),
                {{QStringLiteral("err"), shortErrorTag(std::current_exception())}});
        }
    }
}

} // namespace

void AccountBackupService::_kickImmediateAutoSafeBackup()
{
    detach(runKickedAutoBackup(this, _lifetime.token(), &_ctx.diag()), &_ctx.diag(), "backup_immediate_kick");
}

QCoro::Task<void> AccountBackupService::setSafeBackupAutoEnabled(bool enabled)
{
    PreferencesStore& prefs = _host.backupPreferences();
    _autoEnabled = enabled;
    prefs.setBool(QString::fromLatin1(kAutoEnabledKey), enabled);
    prefs.remove(QString::fromLatin1(kLastAutoErrorKey));
    if (enabled) {
        prefs.remove(QString::fromLatin1(kLastAutoAttemptKey));
        _kickImmediateAutoSafeBackup();
    }
    _notify();
    co_return;
}

void AccountBackupService::setSafeBackupAutoServerEnabled(bool enabled)
{
    _autoServerEnabled = enabled;
    _host.backupPreferences().setBool(QString::fromLatin1(kAutoServerEnabledKey), enabled);
    _notify();
    _clearSafeBackupError();
}

void AccountBackupService::setSafeBackupAutoDeviceEnabled(bool enabled)
{
    _autoDeviceEnabled = enabled;
    _host.backupPreferences().setBool(QString::fromLatin1(kAutoDeviceEnabledKey), enabled);
    _notify();
    _clearSafeBackupError();
}

void AccountBackupService::setSafeBackupIncludeMedia(bool enabled)
{
    _includeMedia = enabled;
    _host.backupPreferences().setBool(QString::fromLatin1(kIncludeMediaKey), enabled);
    _notify();
}

void AccountBackupService::setSafeBackupAutoIntervalMinutes(int64_t minutes)
{
    _autoIntervalMin = std::clamp(minutes, kMinIntervalMin, kMaxIntervalMin);
    _host.backupPreferences().setInt(QString::fromLatin1(kAutoIntervalKey), _autoIntervalMin);
    _notify();
    _clearSafeBackupError();
}

QCoro::Task<void> AccountBackupService::setSafeBackupAutoPassword(QString password)
{
    const QString profileId = _host.backupProfileId();
    if (profileId.isEmpty()) {
        throw BackupStateError(QStringLiteral("profile not ready"));
    }
    BackupPasswordPolicy::validateOrThrow(password);
    auto alive = _lifetime.token();
    co_await SecureSecrets::create(_ctx).setSafeBackupAutoPassword(password, profileId);
    if (!alive) {
        co_return;
    }
    _clearSafeBackupError();
    if (_autoEnabled) {
        _host.backupPreferences().remove(QString::fromLatin1(kLastAutoAttemptKey));
        _kickImmediateAutoSafeBackup();
    }
}

QCoro::Task<bool> AccountBackupService::hasSafeBackupAutoPassword()
{
    const QString profileId = _host.backupProfileId();
    if (profileId.isEmpty()) {
        co_return false;
    }
    const std::optional<QString> stored = co_await SecureSecrets::create(_ctx).getSafeBackupAutoPassword(profileId);
    co_return stored&& BackupPasswordPolicy::validate(*stored).ok();
}

QCoro::Task<void> AccountBackupService::clearSafeBackupAutoPassword()
{
    const QString profileId = _host.backupProfileId();
    if (!profileId.isEmpty()) {
        co_await SecureSecrets::create(_ctx).deleteSafeBackupAutoPassword(profileId);
    }
}

QCoro::Task<void> AccountBackupService::_storeAutoError(QString text)
{
    _host.backupPreferences().setString(QString::fromLatin1(kLastAutoErrorKey), text);
    co_return;
}

QCoro::Task<std::optional<QString>> AccountBackupService::_firstAutoBackupOverwriteRefusal(
    int64_t currentEvents, QString password, QString profileId)
{
    ServerBackupFetch remote;
    try {
        remote = co_await backupGetFromServer(profileId, true);
    } catch (...) {
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("first_overwrite_probe_failed"),
            {{QStringLiteral("err"), shortErrorTag(std::current_exception())}});
        co_return QStringLiteral("Автокопия отложена: не удалось проверить копию на сервере. Повторим позже.");
    }
    if (!remote.exists || !remote.payload || remote.payload->trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    bool opened = false;
    std::optional<int64_t> remoteEvents;
    try {
        const SafeBackupPlainV1 plain = co_await SafeBackupV1::decryptFromPayload(password, *remote.payload);
        opened = true;
        remoteEvents = SafeBackupRegressionGuard::eventsInSnapshot(plain.dbSnapshot ? &*plain.dbSnapshot : nullptr);
    } catch (...) {
        opened = false;
    }
    co_return SafeBackupRegressionGuard::firstOverwriteRefusal(currentEvents, opened, remoteEvents, true);
}

QCoro::Task<void> AccountBackupService::_maybeRunAutoSafeBackup(bool force)
{
    const QString profileId = _host.backupProfileId();
    if (_stopped || _autoRunInProgress || !_autoEnabled || (!_autoServerEnabled && !_autoDeviceEnabled)
        || _host.backupTransportBlockedReason() || profileId.isEmpty()
        || profileId.startsWith(QStringLiteral("LOCAL-"))) {
        co_return;
    }
    PreferencesStore& prefs = _host.backupPreferences();
    const int64_t now = _ctx.clock().nowMs();
    const int64_t lastAttempt = prefs.getInt(QString::fromLatin1(kLastAutoAttemptKey)).value_or(0);
    if (!force && now - lastAttempt < _autoIntervalMin * 60'000) {
        co_return;
    }
    auto alive = _lifetime.token();
    const std::optional<QString> password = co_await SecureSecrets::create(_ctx).getSafeBackupAutoPassword(profileId);
    if (!alive || _autoRunInProgress) {
        co_return;
    }
    if (!password || !BackupPasswordPolicy::validate(*password).ok()) {
        const std::unique_ptr<AppLocalizations> texts = _host.backupLocalizations();
        prefs.setInt(QString::fromLatin1(kLastAutoAttemptKey), now);
        prefs.setString(QString::fromLatin1(kLastAutoErrorKey),
            !password ? texts->backupAutoErrorNoPassword() : texts->backupAutoErrorWeakPassword());
        _notify();
        co_return;
    }
    _autoRunInProgress = true;
    std::exception_ptr storeFailure;
    try {
        prefs.setInt(QString::fromLatin1(kLastAutoAttemptKey), now);
        AppDb* db = _host.backupStore();
        if (db == nullptr) {
            _autoRunInProgress = false;
            _notify();
            co_return;
        }
        int64_t current = 0;
        try {
            current = co_await db->events().countEvents();
        } catch (...) {
            current = 0;
        }
        if (!alive) {
            co_return;
        }
        const int64_t remembered = prefs.getInt(QString::fromLatin1(kLastEventCountKey)).value_or(0);
        std::optional<QString> refusal;
        if (!force && remembered > 0 && current < remembered && !(current > 0 && current * 2 >= remembered)) {
            refusal = SafeBackupRegressionGuard::refusalReason(current, remembered);
            if (refusal) {
                _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("auto_skipped_shrink"),
                    {{QStringLiteral("prev"), static_cast<qlonglong>(remembered)},
                        {QStringLiteral("next"), static_cast<qlonglong>(current)}});
            }
        }
        if (!refusal && _autoServerEnabled && remembered < 1) {
            refusal = co_await _firstAutoBackupOverwriteRefusal(current, *password, profileId);
            if (!alive) {
                co_return;
            }
            if (refusal) {
                _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("auto_skipped_first_overwrite"),
                    {{QStringLiteral("next"), static_cast<qlonglong>(current)}});
            }
        }
        if (refusal) {
            prefs.setString(QString::fromLatin1(kLastAutoErrorKey), *refusal);
        } else {
            std::exception_ptr runFailure;
            bool ran = false;
            try {
                if (_autoServerEnabled) {
                    ran = true;
                    if (!co_await uploadSafeBackupToServer(*password, now)) {
                        throw BackupStateError(QStringLiteral("Server backup upload returned false"));
                    }
                }
                if (alive && _autoDeviceEnabled) {
                    ran = true;
                    co_await saveSafeBackupToDevice(_includeMedia, *password);
                }
            } catch (...) {
                runFailure = std::current_exception();
            }
            if (!alive) {
                co_return;
            }
            if (runFailure) {
                prefs.setString(QString::fromLatin1(kLastAutoErrorKey), failureMessage(runFailure));
            } else if (ran) {
                prefs.setInt(QString::fromLatin1(kLastAutoSuccessKey), now);
                prefs.remove(QString::fromLatin1(kLastAutoErrorKey));
            }
        }
    } catch (...) {
        storeFailure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    _autoRunInProgress = false;
    _notify();
    if (storeFailure) {
        std::rethrow_exception(storeFailure);
    }
}

} // namespace quorvell
