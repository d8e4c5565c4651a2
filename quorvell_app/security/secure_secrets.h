#pragma once

#include "core/secret.h"
#include "security/serialized_secure_storage.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>

namespace quorvell {

class RuntimeContext;

// A keep-on-error read gave up: the item may exist but cannot be read now
// (permanent false) or can never be read again (permanent true).
class SecureSecretUnreadable : public std::runtime_error {
public:
    SecureSecretUnreadable(QString slot, bool permanent, QString detail);
    const QString& slot() const { return _slot; }
    bool permanent() const { return _permanent; }
    const QString& detail() const { return _detail; }
    // "SecureSecretUnreadable(slot, permanent: true|false, detail)".
    QString toString() const;

private:
    QString _slot;
    bool _permanent;
    QString _detail;
};

// Base of the three message-carrying failures below; toString() is
// "<TypeName>(" + message + ")".
class SecretMessageError : public std::runtime_error {
public:
    SecretMessageError(const char* typeName, QString message);
    const QString& message() const { return _message; }
    QString toString() const;

private:
    QString _message;
};

// The stored database passphrase cannot be read yet.
class DbPassphraseUnavailable : public SecretMessageError {
public:
    explicit DbPassphraseUnavailable(QString message)
        : SecretMessageError("DbPassphraseUnavailable", std::move(message))
    {
    }
};

// The stored database passphrase is permanently unreadable.
class DbPassphraseLost : public SecretMessageError {
public:
    explicit DbPassphraseLost(QString message)
        : SecretMessageError("DbPassphraseLost", std::move(message))
    {
    }
};

// The stored content key cannot be read, for a while (permanent false) or
// for good (permanent true).
class ContentKeyUnavailable : public SecretMessageError {
public:
    explicit ContentKeyUnavailable(QString message, bool permanent = false)
        : SecretMessageError("ContentKeyUnavailable", std::move(message))
        , _permanent(permanent)
    {
    }
    bool permanent() const { return _permanent; }

private:
    bool _permanent;
};

// One read of the database passphrase: exactly one of the two is present.
struct DbPassphraseReadResult {
    std::optional<QString> reason;
    std::optional<QString> value;
};

// The item names, value forms, retries and replacement rules of the
// application's long-lived secrets. Holds only the keychain wrapper.
// Its tasks refer to the object: keep it alive until they finish.
class SecureSecrets {
public:
    static constexpr const char* kDbPassphraseKey = "quorvell/db_passphrase_v1";
    static constexpr const char* kCryptoKeyKey = "quorvell/crypto_key_v1_b64";
    static constexpr const char* kProfileSecretKey = "quorvell/profile_secret_v1_b64";
    static constexpr const char* kSafeBackupAutoPasswordKey = "quorvell/safe_backup_auto_password_v1";
    static constexpr const char* kAppLockSecretKey = "quorvell/app_lock_secret_v1";
    static constexpr const char* kSupportSeedKey = "quorvell/support_reply_seed_v1_b64";
    // Older installations kept the content key in the preferences.
    static constexpr const char* kLegacyCryptoKeyPref = "dev_symm_key_v1_b64";

    static constexpr const char* kSlotProfileSecret = "profile_secret";
    static constexpr const char* kSlotBackupAutoPassword = "backup_auto_password";
    static constexpr const char* kSlotAppLock = "app_lock";
    static constexpr const char* kSlotSupportSeed = "support_seed";

    static constexpr int kMaxReadAttempts = 4;
    static constexpr int64_t kRetryStepMs = 120;

    static SecureSecrets create(RuntimeContext& ctx);
    explicit SecureSecrets(SerializedSecureStorage storage)
        : _storage(std::move(storage))
    {
    }

    // Database passphrase (32 random bytes, base64url with padding).
    QCoro::Task<QString> getOrCreateDbPassphrase();
    QCoro::Task<QString> requireExistingDbPassphrase();
    QCoro::Task<QString> resetDbPassphrase();
    QCoro::Task<DbPassphraseReadResult> readDbPassphraseWithReason();
    QCoro::Task<std::optional<QString>> readDbPassphraseIfExists();

    // Content key (32 random bytes, standard base64). Without a key in the
    // keychain, a legacy key in the preferences is moved there, also when
    // creation is not allowed; only then is a new key minted.
    QCoro::Task<SecretBuffer> getOrCreateCryptoKey(bool allowCreation);
    QCoro::Task<SecretBuffer> requireExistingCryptoKey();
    QCoro::Task<std::optional<SecretBuffer>> readCryptoKeyIfExists();
    QCoro::Task<void> setCryptoKeyB64(QString keyB64);
    static QString validateCryptoKeyB64(const QString& keyB64);

    // Profile secret issued by the key server.
    QCoro::Task<std::optional<QString>> getProfileSecretB64(QString profileId);
    QCoro::Task<void> setProfileSecretB64(QString profileId, QString secretB64);
    static QString validateProfileSecretB64(const QString& secretB64);
    QCoro::Task<void> deleteProfileSecret(QString profileId);

    // Automatic safe-backup password.
    QCoro::Task<std::optional<QString>> getSafeBackupAutoPassword(QString profileId);
    QCoro::Task<void> setSafeBackupAutoPassword(QString password, QString profileId);
    QCoro::Task<void> deleteSafeBackupAutoPassword(QString profileId);

    // Application-lock records, shared by both profile spaces.
    QCoro::Task<std::optional<QString>> getAppLockSecret(QString lockSlot);
    QCoro::Task<void> setAppLockSecret(QString lockSlot, QString value);
    QCoro::Task<void> deleteAppLockSecret(QString lockSlot);

    // Seed of the support-reply key.
    QCoro::Task<SecretBuffer> getOrCreateSupportSeed();

    // Classifiers of keychain failures (only KeychainException is classified).
    static bool isPermanentKeystoreInvalidation(const std::exception_ptr& failure);
    static QString keychainErrorReason(const KeychainException& failure);

    // Slots whose last keep-on-error read in this runtime ended unreadable.
    static std::set<QString> unreadableSlots(RuntimeContext& ctx);

    // Preference keys that hold secrets and never leave the device with
    // exported or backed-up preferences.
    static bool isDeviceOnlyPreferenceKey(const QString& key);

    const SerializedSecureStorage& storage() const { return _storage; }

private:
    bool _isRecoverableSecureStorageError(const std::exception_ptr& failure) const;
    QCoro::Task<std::optional<QString>> _readKeepingOnError(QString name, QString slot);
    QCoro::Task<std::optional<QString>> _readDbPassphraseWithRetry();
    QCoro::Task<std::optional<QString>> _readCryptoKeyWithRetry();
    QCoro::Task<std::optional<QString>> _readWithRetry(QString name, bool contentKey);
    QCoro::Task<void> _safeDelete(QString name);
    QCoro::Task<SecretBuffer> _getOrCreateCryptoKeyLocked(bool allowCreation);
    QCoro::Task<QString> _getOrCreateDbPassphraseLocked();
    QCoro::Task<SecretBuffer> _getOrCreateSupportSeedLocked();
    static QString _safeBackupAutoPasswordKey(const QString& profileId);
    static QString _appLockSecretKey(const QString& lockSlot);
    static QString _newDbPassphrase();

    SerializedSecureStorage _storage;
};

} // namespace quorvell
