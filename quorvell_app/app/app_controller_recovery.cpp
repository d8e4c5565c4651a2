// Opening the store at start with its recovery paths, and the repairs the
// controller makes at run time: a closed connection, an empty store beside a
// set-aside copy, a store of another device identity, a busy store.
//
// A store is set aside (and a new passphrase made) only when its passphrase
// is definitely gone: the keychain answered that the item does not exist, or
// reported it can never be decrypted again. A keychain that is locked, not
// running or slow is retried and reported; nothing is moved or reset then.
// Whenever a store is set aside while its passphrase is known, that
// passphrase stays in the keychain under an item named for the set-aside
// file, so the copy can still be opened.

#include "app/app_controller.h"
#include "app/app_controller_store_p.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "crypto/content_crypto_provider.h"
#include "diagnostics/short_reason.h"
#include "security/content_crypto_factory.h"
#include "security/keychain_backend.h"
#include "security/secure_secrets.h"
#include "security/security_errors.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_kv.h"

#include <QFileInfo>

namespace quorvell {

namespace {

constexpr const char* kPassphraseNotReadableYet = "stored passphrase not readable yet (device may still be locked)";
constexpr int kKeychainAttempts = 4;

QString failureText(const std::exception_ptr& error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const KeychainException& e) {
        return e.toString();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* n : needles) {
        if (text.contains(QLatin1String(n))) {
            return true;
        }
    }
    return false;
}

SecretBuffer passphraseSecret(const QString& passphrase)
{
    return SecretBuffer(passphrase.toUtf8());
}

// Distinguishes the three outcomes of the passphrase step that matter here.
enum class OpenFailure { keyUnverified, passphraseAbsent, passphraseLost, keychainUnavailable, openError, other };

} // namespace

bool isDbBusyError(const std::exception_ptr& error)
{
    const QString text = failureText(error).toLower();
    return containsAny(text, {"database is locked", "sqlite_busy", "code 5"});
}

bool _isRecoverableDbOpenError(const std::exception_ptr& error)
{
    const QString text = failureText(error).toLower();
    return containsAny(text, {"file is not a database", "not a database", "malformed", "cipher", "sqlcipher"});
}

bool _isRecoverableSecureStorageError(const std::exception_ptr& error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const KeychainException& e) {
        const QString text = (e.code() + QLatin1Char(' ') + e.message() + QLatin1Char(' ') + e.details()).toLower();
        return containsAny(
            text, {"badpadding", "keystore", "decrypt", "invalidkey", "aeadbadtag", "failed to unwrap key"});
    } catch (...) {
        return false;
    }
}

bool _isDemoConvoId(const QString& id)
{
    const QString t = id.trimmed();
    return !t.isEmpty()
        && (t == u"demo:chat" || t.startsWith(QStringLiteral("demo:")) || t.startsWith(QStringLiteral("group:demo:")));
}

QCoro::Task<void> AppController::_openStoreWithRecovery(SecureSecrets secrets, bool existed)
{
    QPointer<AppController> self(this);
    std::exception_ptr failure;
    OpenFailure kind = OpenFailure::other;
    for (int attempt = 1; attempt <= kKeychainAttempts; ++attempt) {
        failure = nullptr;
        try {
            QString passphrase;
            if (existed) {
                passphrase = co_await secrets.requireExistingDbPassphrase();
            } else {
                passphrase = co_await secrets.getOrCreateDbPassphrase();
            }
            if (!self) {
                co_return;
            }
            auto db = co_await AppDb::open(_ctx, passphraseSecret(passphrase));
            if (!self) {
                co_return;
            }
            _db = std::move(db);
            _startupMark(QStringLiteral("db_open_call"));
            try {
                const int onDisk = co_await _db->schemaVersionOnDisk();
                if (!self) {
                    co_return;
                }
                _ctx.diag().event(QStringLiteral("startup"), QStringLiteral("db_schema"),
                    {{QStringLiteral("on_disk"), onDisk}, {QStringLiteral("expected"), AppDb::kExpectedSchemaVersion},
                        {QStringLiteral("ok"), onDisk == AppDb::kExpectedSchemaVersion}});
                if (const auto removed = AppDb::lastPayloadDedupeRemoved(_ctx)) {
                    _ctx.diag().event(QStringLiteral("startup"), QStringLiteral("db_payload_dedupe"),
                        {{QStringLiteral("removed"), QVariant::fromValue<qint64>(*removed)}});
                }
            } catch (...) {
                // Only a report; the store is open.
            }
            co_return;
        } catch (const DbKeyUnverified&) {
            failure = std::current_exception();
            kind = OpenFailure::keyUnverified;
        } catch (const DbPassphraseLost&) {
            failure = std::current_exception();
            kind = OpenFailure::passphraseLost;
        } catch (const DbPassphraseUnavailable& e) {
            failure = std::current_exception();
            // Absent item, or a keychain that did not answer after its own
            // retries.
            kind = e.message() == QLatin1String(kPassphraseNotReadableYet) ? OpenFailure::passphraseAbsent
                                                                           : OpenFailure::keychainUnavailable;
        } catch (const KeychainException&) {
            failure = std::current_exception();
            kind = SecureSecrets::isPermanentKeystoreInvalidation(failure) ? OpenFailure::passphraseLost
                                                                           : OpenFailure::keychainUnavailable;
        } catch (...) {
            failure = std::current_exception();
            kind = _isRecoverableDbOpenError(failure) ? OpenFailure::openError : OpenFailure::other;
        }
        if (!self) {
            co_return;
        }
        // A keychain write that failed for a passing reason is tried again;
        // reads were already retried by the secrets layer.
        const bool writeFailed = kind == OpenFailure::keychainUnavailable && !existed
            && failureText(failure).startsWith(QStringLiteral("KeychainException"));
        if (!writeFailed || attempt == kKeychainAttempts) {
            break;
        }
        co_await _ctx.scheduler().sleep(SecureSecrets::kRetryStepMs * attempt);
        if (!self) {
            co_return;
        }
    }

    switch (kind) {
    case OpenFailure::keyUnverified:
        _ctx.diag().event(QStringLiteral("db"), QStringLiteral("key_unverified_retry"),
            {{QStringLiteral("err"), shortErrorTag(failureText(failure))}});
        co_await _reopenAfterKeyUnverified(secrets);
        co_return;
    case OpenFailure::passphraseAbsent: {
        // The keychain said the item does not exist. Ask once more, plainly:
        // only a definite "absent" lets the store be set aside.
        const auto reread = co_await secrets.readDbPassphraseWithReason();
        if (!self) {
            co_return;
        }
        if (reread.value) {
            auto db = co_await AppDb::open(_ctx, passphraseSecret(*reread.value));
            if (self) {
                _db = std::move(db);
            }
            co_return;
        }
        if (reread.reason != QStringLiteral("absent")) {
            kind = OpenFailure::keychainUnavailable;
            break;
        }
        co_await _setStoreAsideAndOpenFresh(secrets, existed, QStringLiteral("db_key_lost"), std::nullopt, true);
        co_return;
    }
    case OpenFailure::passphraseLost:
        co_await _setStoreAsideAndOpenFresh(secrets, existed, QStringLiteral("db_key_lost"), std::nullopt, true);
        co_return;
    case OpenFailure::openError: {
        const QString passphrase = co_await secrets.requireExistingDbPassphrase();
        if (!self) {
            co_return;
        }
        co_await _setStoreAsideAndOpenFresh(secrets, existed, QStringLiteral("db_open_error"), passphrase, false);
        co_return;
    }
    case OpenFailure::keychainUnavailable:
    case OpenFailure::other:
        break;
    }

    if (kind == OpenFailure::keychainUnavailable) {
        const QString reason = failureText(failure);
        _ctx.diag().event(QStringLiteral("db"), QStringLiteral("keychain_unavailable"),
            {{QStringLiteral("existed"), existed}, {QStringLiteral("err"), shortErrorTag(reason)}});
        if (!_service.startupWarning) {
            _service.startupWarning = QString::fromUtf8(kKeychainLockedWarning);
        }
        _raiseChange(kServiceChange);
        try {
            std::rethrow_exception(failure);
        } catch (const DbPassphraseUnavailable&) {
            throw;
        } catch (...) {
            throw DbPassphraseUnavailable(QStringLiteral("keychain unavailable: ") + firstLine(reason));
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::_reopenAfterKeyUnverified(SecureSecrets secrets)
{
    QPointer<AppController> self(this);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        co_await _ctx.scheduler().sleep(250 * attempt);
        if (!self) {
            co_return;
        }
        const QString passphrase = co_await secrets.requireExistingDbPassphrase();
        if (!self) {
            co_return;
        }
        try {
            auto db = co_await AppDb::open(_ctx, passphraseSecret(passphrase));
            if (!self) {
                co_return;
            }
            _db = std::move(db);
            _ctx.diag().event(
                QStringLiteral("db"), QStringLiteral("key_unverified_recovered"), {{QStringLiteral("try"), attempt}});
            co_return;
        } catch (const DbKeyUnverified&) {
            continue;
        }
    }
    _ctx.diag().event(QStringLiteral("db"), QStringLiteral("key_unverified_giving_up"));
    throw DbPassphraseUnavailable(QStringLiteral("database key could not be verified yet"));
}

QCoro::Task<void> AppController::_setStoreAsideAndOpenFresh(
    SecureSecrets secrets, bool existed, QString reason, std::optional<QString> knownPassphrase, bool newPassphrase)
{
    QPointer<AppController> self(this);
    const QString setAside = co_await AppDb::quarantineLocalDatabaseFiles(_ctx);
    if (!self) {
        co_return;
    }
    const QString backupItem = QString::fromLatin1(kSetAsidePassphrasePrefix) + QFileInfo(setAside).fileName();
    if (newPassphrase && !knownPassphrase) {
        // Gone as far as the keychain could tell; should it have become
        // readable meanwhile, keep it with the copy before replacing it.
        knownPassphrase = co_await secrets.readDbPassphraseIfExists();
        if (!self) {
            co_return;
        }
    }
    if (existed && knownPassphrase) {
        // Without this copy the set-aside file could never be opened again:
        // no new passphrase is made before it is stored.
        co_await secrets.storage().write(backupItem, *knownPassphrase);
        if (!self) {
            co_return;
        }
    }
    QString passphrase;
    if (newPassphrase) {
        passphrase = co_await secrets.resetDbPassphrase();
    } else {
        passphrase = *knownPassphrase;
        co_await AppDb::tryRestoreQuarantinedDatabase(_ctx);
    }
    if (!self) {
        co_return;
    }
    auto db = co_await AppDb::open(_ctx, passphraseSecret(passphrase));
    if (!self) {
        co_return;
    }
    _db = std::move(db);
    if (!_service.startupWarning) {
        _service.startupWarning = QString::fromUtf8(kStoreResetWarning);
    }
    if (existed) {
        _identity.stateLossReasonThisLaunch = reason;
    }
    _ctx.diag().event(QStringLiteral("db"), QStringLiteral("store_set_aside"),
        {{QStringLiteral("reason"), reason}, {QStringLiteral("kept_key"), existed && knownPassphrase.has_value()}});
}

QCoro::Task<void> AppController::_recoverUnexpectedlyClosedDb(QString source)
{
    QPointer<AppController> self(this);
    if (!_db || _recovery.dbRecoveryRunning) {
        co_return;
    }
    // Single flight from the probe on: callers that come while it runs (a
    // watchdog tick every 3 s) find it running and leave.
    _recovery.dbRecoveryRunning = true;
    AppDb* probed = _db.get();
    bool closed = false;
    try {
        closed = co_await probed->probeClosed();
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    if (!closed) {
        _recovery.dbRecoveryRunning = false;
        co_return;
    }
    _ctx.diag().event(
        QStringLiteral("db"), QStringLiteral("unexpected_closed_reopen"), {{QStringLiteral("from"), source}});
    try {
        SecureSecrets secrets = SecureSecrets::create(_ctx);
        const QString passphrase = co_await secrets.requireExistingDbPassphrase();
        if (!self) {
            co_return;
        }
        auto fresh = co_await AppDb::open(_ctx, passphraseSecret(passphrase));
        if (!self) {
            co_return;
        }
        if (_db.get() != probed) {
            // Someone replaced the store meanwhile (a restore or a reset): theirs wins.
            try {
                co_await fresh->close();
            } catch (...) {
            }
        } else {
            _db->adoptConnectionFrom(*fresh);
            _ctx.diag().event(QStringLiteral("db"), QStringLiteral("unexpected_closed_reopen_ok"),
                {{QStringLiteral("from"), source}});
            _raiseChange(kServiceChange);
            _connectivity->_kickRelayInbox();
            _connectivity->_kickRelayOutbox();
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("db"), QStringLiteral("unexpected_closed_reopen_failed"),
                {{QStringLiteral("from"), source}, {QStringLiteral("err"), errorTypeName(e)}});
        }
    }
    if (self) {
        _recovery.dbRecoveryRunning = false;
    }
}

QCoro::Task<bool> AppController::_restoreQuarantinedDatabaseIfLocalIsEmpty(SecureSecrets secrets)
{
    QPointer<AppController> self(this);
    if (!_db) {
        co_return false;
    }
    PreferencesStore& prefs = _preferences();
    try {
        if (!prefs.getString(QStringLiteral("pending_safe_import_v1")).value_or(QString()).isEmpty()) {
            co_return false;
        }
        if (!co_await AppDb::hasQuarantinedBackups(_ctx) || !self) {
            co_return false;
        }
        if (!co_await _db->looksEmpty() || !self) {
            co_return false;
        }
        const QString passphrase = co_await secrets.requireExistingDbPassphrase();
        if (!self) {
            co_return false;
        }
        co_await _db->close();
        if (!self) {
            co_return false;
        }
        _db.reset();
        const bool restored = co_await AppDb::tryRestoreQuarantinedDatabase(_ctx);
        if (!self) {
            co_return false;
        }
        auto db = co_await AppDb::open(_ctx, passphraseSecret(passphrase));
        if (!self) {
            co_return false;
        }
        _db = std::move(db);
        if (restored) {
            if (!_service.startupWarning) {
                _service.startupWarning = QStringLiteral("Your local encrypted storage has been recovered.");
            }
            _ctx.diag().event(QStringLiteral("db"), QStringLiteral("quarantine_restored"),
                {{QStringLiteral("from"), QStringLiteral("empty_db")}});
        } else {
            if (!_service.startupWarning) {
                _service.startupWarning = QStringLiteral("A copy of your earlier encrypted storage is kept on this "
                                                         "device, but its key is no longer available.");
            }
            _ctx.diag().event(QStringLiteral("db"), QStringLiteral("quarantine_unopenable"));
        }
        co_return restored;
    } catch (const std::exception& e) {
        if (!self) {
            co_return false;
        }
        _ctx.diag().event(QStringLiteral("db"), QStringLiteral("quarantine_restore_failed"),
            {{QStringLiteral("err"), shortErrorTag(e)}});
    }
    if (!_db) {
        try {
            const QString passphrase = co_await secrets.requireExistingDbPassphrase();
            if (!self) {
                co_return false;
            }
            auto db = co_await AppDb::open(_ctx, passphraseSecret(passphrase));
            if (self) {
                _db = std::move(db);
            }
        } catch (...) {
        }
    }
    co_return false;
}

QCoro::Task<void> AppController::_reconcileDbIdentityStamp()
{
    QPointer<AppController> self(this);
    const QString deviceId = _identity.deviceId.value_or(QString());
    if (!_db || deviceId.isEmpty()) {
        co_return;
    }
    try {
        const QString stamped
            = (co_await _db->kv().localKvGet(QStringLiteral("own_device_id_v1"))).value_or(QString()).trimmed();
        if (!self) {
            co_return;
        }
        if (!stamped.isEmpty() && stamped != deviceId) {
            if (_identity.deviceIdMintedThisLaunch) {
                // The preferences were lost but the store was kept: its identity wins.
                _identity.deviceId = stamped;
                _preferences().setString(QString::fromLatin1(kDeviceIdKey), stamped);
                _identity.deviceIdMintedThisLaunch = false;
                _ctx.diag().event(QStringLiteral("identity"), QStringLiteral("device_id_restored_from_db"),
                    {{QStringLiteral("restored"), DiagLog::pfx(stamped)},
                        {QStringLiteral("discarded"), DiagLog::pfx(deviceId)}});
                co_return;
            }
            co_await _db->purgeRatchetStateForForeignIdentity();
            if (!self) {
                co_return;
            }
            _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("foreign_ratchet_purged"),
                {{QStringLiteral("stamped"), DiagLog::pfx(stamped)}, {QStringLiteral("did"), DiagLog::pfx(deviceId)}});
        }
        co_await _db->kv().localKvSet(QStringLiteral("own_device_id_v1"), deviceId);
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("stamp_reconcile_failed"),
                {{QStringLiteral("err"), shortErrorTag(e)}});
        }
    }
}

QCoro::Task<void> AppController::_initContentCrypto(SecureSecrets secrets)
{
    QPointer<AppController> self(this);
    bool hasContent = false;
    if (_db) {
        hasContent = co_await _db->hasStoredContent();
        if (!self) {
            co_return;
        }
    }
    try {
        auto provider = co_await createContentCryptoProvider(secrets, !hasContent);
        if (!self) {
            co_return;
        }
        _contentCrypto = std::move(provider);
    } catch (const ContentKeyUnavailable& e) {
        if (!self) {
            co_return;
        }
        _contentCrypto.reset();
        _ctx.diag().event(QStringLiteral("security"), QStringLiteral("content_key_unavailable"),
            {{QStringLiteral("has_content"), hasContent}, {QStringLiteral("reason"), DiagLog::pfx(e.message())}});
    }
}

QCoro::Task<void> AppController::_purgeResidualDemoDataIfDisabled(PreferencesStore& prefs)
{
    QPointer<AppController> self(this);
    if (!_db) {
        co_return;
    }
    try {
        const bool purged = prefs.getBool(QStringLiteral("demo_purged_v1")).value_or(false);
        const DbRows convos = co_await _db->conversations().convoList(1000);
        if (!self) {
            co_return;
        }
        QStringList demo;
        for (const DbRow& row : convos) {
            const QString id = row.text(u"convo_id").trimmed();
            if (_isDemoConvoId(id)) {
                demo << id;
            }
        }
        if (demo.isEmpty() && purged) {
            co_return;
        }
        bool deleted = false;
        for (const QString& id : demo) {
            co_await _db->conversations().deleteConversationData(id);
            if (!self) {
                co_return;
            }
            deleted = true;
        }
        const DbRows contacts = co_await _db->contacts().contactsList(1000);
        if (!self) {
            co_return;
        }
        for (const DbRow& row : contacts) {
            const QString id = row.text(u"contact_profile_id").trimmed();
            if (id.startsWith(QStringLiteral("demo:"))) {
                co_await _db->contacts().contactDelete(id);
                if (!self) {
                    co_return;
                }
                deleted = true;
            }
        }
        prefs.remove(QStringLiteral("demo_seeded_v1"));
        prefs.remove(QStringLiteral("demo_seed_version_v1"));
        prefs.setBool(QStringLiteral("demo_purged_v1"), true);
        if (deleted) {
            _raiseChange(kConversationsChange);
        }
    } catch (...) {
        // Best effort: the next start tries again.
    }
}

} // namespace quorvell
