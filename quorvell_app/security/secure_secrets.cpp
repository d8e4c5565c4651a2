#include "security/secure_secrets.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "crypto/primitives.h"
#include "security/keyed_async_lock.h"
#include "security/security_errors.h"

#include <QRegularExpression>

#include <mutex>

namespace quorvell {

namespace {

// Per-runtime state of the secrets layer.
struct SecureSecretsRuntime {
    std::mutex mutex;
    std::set<QString> unreadableSlots;
    // Serialises the get-or-create operations per stored item name.
    KeyedAsyncLock createLocks;
};

SecureSecretsRuntime& runtime(RuntimeContext& ctx)
{
    return ctx.slot<SecureSecretsRuntime>();
}

constexpr const char* kMsgPassphraseNotReadable = "stored passphrase not readable yet (device may still be locked)";
constexpr const char* kMsgContentKeyNotReadable = "stored content key not readable yet (device may still be locked)";

const char* const kRecoverableMarkers[]
    = {"badpadding", "keystore", "decrypt", "invalidkey", "failed to unwrap key", "aeadbadtag", "usernotauthenticated"};
const char* const kPermanentMarkers[] = {"badpadding", "aeadbadtag", "failed to unwrap key", "invalidkey"};

// The text the classifiers examine, or none for a failure that does not come
// from the keychain binding.
std::optional<QString> classifiedText(const std::exception_ptr& failure)
{
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const KeychainException& e) {
        return (e.code() + QLatin1Char(' ') + e.message() + QLatin1Char(' ') + e.details()).toLower();
    } catch (...) {
        return std::nullopt;
    }
}

bool containsAny(const QString& text, const char* const* markers, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (text.contains(QLatin1String(markers[i]))) {
            return true;
        }
    }
    return false;
}

// Standard base64 decoding that tolerates surrounding blanks.
std::optional<QByteArray> decodeStd(const QString& text)
{
    return b64Decode(text.trimmed(), B64::standard);
}

SecretBuffer toSecret(QByteArray bytes)
{
    SecretBuffer out(bytes);
    secureWipe(bytes);
    return out;
}

} // namespace

SecureSecretUnreadable::SecureSecretUnreadable(QString slot, bool permanent, QString detail)
    : std::runtime_error(QStringLiteral("SecureSecretUnreadable(%1, permanent: %2, %3)")
                             .arg(slot, permanent ? QStringLiteral("true") : QStringLiteral("false"), detail)
                             .toStdString())
    , _slot(std::move(slot))
    , _permanent(permanent)
    , _detail(std::move(detail))
{
}

QString SecureSecretUnreadable::toString() const
{
    return QString::fromStdString(what());
}

SecretMessageError::SecretMessageError(const char* typeName, QString message)
    : std::runtime_error((QString::fromLatin1(typeName) + QLatin1Char('(') + message + QLatin1Char(')')).toStdString())
    , _message(std::move(message))
{
}

QString SecretMessageError::toString() const
{
    return QString::fromStdString(what());
}

SecureSecrets SecureSecrets::create(RuntimeContext& ctx)
{
    return SecureSecrets(SerializedSecureStorage(ctx));
}

std::set<QString> SecureSecrets::unreadableSlots(RuntimeContext& ctx)
{
    auto& rt = runtime(ctx);
    std::lock_guard lock(rt.mutex);
    return rt.unreadableSlots;
}

bool SecureSecrets::isDeviceOnlyPreferenceKey(const QString& key)
{
    const QString legacy = QString::fromLatin1(kLegacyCryptoKeyPref);
    return key == legacy || key.endsWith(QLatin1Char('.') + legacy);
}

bool SecureSecrets::isPermanentKeystoreInvalidation(const std::exception_ptr& failure)
{
    const auto text = classifiedText(failure);
    return text && containsAny(*text, kPermanentMarkers, std::size(kPermanentMarkers));
}

bool SecureSecrets::_isRecoverableSecureStorageError(const std::exception_ptr& failure) const
{
    const auto text = classifiedText(failure);
    return text && containsAny(*text, kRecoverableMarkers, std::size(kRecoverableMarkers));
}

QString SecureSecrets::keychainErrorReason(const KeychainException& failure)
{
    static const QRegularExpression status(QStringLiteral("-\\d{4,6}"));
    const QString text = failure.code() + QLatin1Char(' ') + failure.message();
    const auto match = status.match(text);
    if (match.hasMatch()) {
        return QStringLiteral("os_") + match.captured(0);
    }
    QString code = failure.code();
    for (QChar& c : code) {
        const bool keep = (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!keep) {
            c = QLatin1Char('_');
        }
    }
    return QStringLiteral("pe_") + code.left(32);
}

QCoro::Task<std::optional<QString>> SecureSecrets::_readKeepingOnError(QString name, QString slot)
{
    RuntimeContext& ctx = _storage.context();
    bool permanent = false;
    QString lastText;
    QString lastType;
    for (int attempt = 1; attempt <= kMaxReadAttempts; ++attempt) {
        std::exception_ptr failure;
        try {
            auto value = co_await _storage.read(name);
            {
                auto& rt = runtime(ctx);
                std::lock_guard lock(rt.mutex);
                rt.unreadableSlots.erase(slot);
            }
            if (!value || value->isEmpty()) {
                co_return std::nullopt;
            }
            co_return value;
        } catch (...) {
            failure = std::current_exception();
            lastText = currentFailureText();
            lastType = currentFailureTypeName();
        }
        if (!_isRecoverableSecureStorageError(failure)) {
            std::rethrow_exception(failure);
        }
        if (isPermanentKeystoreInvalidation(failure)) {
            permanent = true;
            break;
        }
        if (attempt < kMaxReadAttempts) {
            co_await ctx.scheduler().sleep(kRetryStepMs * attempt);
        }
    }
    {
        auto& rt = runtime(ctx);
        std::lock_guard lock(rt.mutex);
        rt.unreadableSlots.insert(slot);
    }
    ctx.diag().event(QStringLiteral("security"), QStringLiteral("secret_unreadable"),
        {{QStringLiteral("slot"), slot}, {QStringLiteral("permanent"), permanent}, {QStringLiteral("err"), lastType}});
    throw SecureSecretUnreadable(slot, permanent, firstLine(lastText));
}

QCoro::Task<std::optional<QString>> SecureSecrets::_readWithRetry(QString name, bool contentKey)
{
    RuntimeContext& ctx = _storage.context();
    QString lastText;
    for (int attempt = 1; attempt <= kMaxReadAttempts; ++attempt) {
        std::exception_ptr failure;
        try {
            auto value = co_await _storage.read(name);
            if (!value || value->isEmpty()) {
                co_return std::nullopt;
            }
            co_return value;
        } catch (...) {
            failure = std::current_exception();
            lastText = currentFailureText();
        }
        if (isPermanentKeystoreInvalidation(failure)) {
            const QString message = QStringLiteral("keystore invalidated: ") + lastText;
            if (contentKey) {
                throw ContentKeyUnavailable(message, true);
            }
            throw DbPassphraseLost(message);
        }
        co_await ctx.scheduler().sleep(kRetryStepMs * attempt);
    }
    const QString message = QStringLiteral("keychain read failed: ") + lastText;
    if (contentKey) {
        throw ContentKeyUnavailable(message, false);
    }
    throw DbPassphraseUnavailable(message);
}

QCoro::Task<std::optional<QString>> SecureSecrets::_readDbPassphraseWithRetry()
{
    co_return co_await _readWithRetry(QString::fromLatin1(kDbPassphraseKey), false);
}

QCoro::Task<std::optional<QString>> SecureSecrets::_readCryptoKeyWithRetry()
{
    co_return co_await _readWithRetry(QString::fromLatin1(kCryptoKeyKey), true);
}

QCoro::Task<void> SecureSecrets::_safeDelete(QString name)
{
    try {
        co_await _storage.remove(name);
    } catch (...) {
    }
}

QString SecureSecrets::_newDbPassphrase()
{
    QByteArray bytes = crypto::randomBytes(32);
    QString out = QString::fromLatin1(b64Encode(bytes, B64::url));
    secureWipe(bytes);
    return out;
}

// ---- Database passphrase ----

QCoro::Task<QString> SecureSecrets::getOrCreateDbPassphrase()
{
    auto self = *this;
    std::function<QCoro::Task<QString>()> action = [self]() mutable { return self._getOrCreateDbPassphraseLocked(); };
    co_return co_await runtime(_storage.context())
        .createLocks.run<QString>(_storage.scopedKey(QString::fromLatin1(kDbPassphraseKey)), std::move(action));
}

QCoro::Task<QString> SecureSecrets::_getOrCreateDbPassphraseLocked()
{
    std::optional<QString> value;
    try {
        value = co_await _readDbPassphraseWithRetry();
    } catch (const DbPassphraseLost&) {
        value.reset();
    }
    if (value && !value->isEmpty()) {
        co_return *value;
    }
    QString fresh = _newDbPassphrase();
    co_await _storage.write(QString::fromLatin1(kDbPassphraseKey), fresh);
    co_return fresh;
}

QCoro::Task<QString> SecureSecrets::requireExistingDbPassphrase()
{
    auto value = co_await _readDbPassphraseWithRetry();
    if (!value) {
        throw DbPassphraseUnavailable(QString::fromLatin1(kMsgPassphraseNotReadable));
    }
    co_return *value;
}

QCoro::Task<QString> SecureSecrets::resetDbPassphrase()
{
    co_await _safeDelete(QString::fromLatin1(kDbPassphraseKey));
    QString fresh = _newDbPassphrase();
    co_await _storage.write(QString::fromLatin1(kDbPassphraseKey), fresh);
    co_return fresh;
}

QCoro::Task<DbPassphraseReadResult> SecureSecrets::readDbPassphraseWithReason()
{
    DbPassphraseReadResult result;
    try {
        auto value = co_await _storage.read(QString::fromLatin1(kDbPassphraseKey));
        if (value && !value->isEmpty()) {
            result.value = *value;
        } else {
            result.reason = QStringLiteral("absent");
        }
    } catch (const KeychainException& e) {
        result.reason = keychainErrorReason(e);
    } catch (...) {
        result.reason = QStringLiteral("err_") + currentFailureTypeName();
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> SecureSecrets::readDbPassphraseIfExists()
{
    auto result = co_await readDbPassphraseWithReason();
    co_return result.value;
}

// ---- Content key ----

QCoro::Task<SecretBuffer> SecureSecrets::getOrCreateCryptoKey(bool allowCreation)
{
    auto self = *this;
    std::function<QCoro::Task<SecretBuffer>()> action
        = [self, allowCreation]() mutable { return self._getOrCreateCryptoKeyLocked(allowCreation); };
    co_return co_await runtime(_storage.context())
        .createLocks.run<SecretBuffer>(_storage.scopedKey(QString::fromLatin1(kCryptoKeyKey)), std::move(action));
}

QCoro::Task<SecretBuffer> SecureSecrets::_getOrCreateCryptoKeyLocked(bool allowCreation)
{
    RuntimeContext& ctx = _storage.context();
    const QString name = QString::fromLatin1(kCryptoKeyKey);
    const QString legacyPref = QString::fromLatin1(kLegacyCryptoKeyPref);
    PreferencesStore* prefs = ctx.preferences();

    std::optional<QString> stored;
    bool discarded = false;
    try {
        stored = co_await _readCryptoKeyWithRetry();
    } catch (const ContentKeyUnavailable& e) {
        // Only a key whose wrapping key is gone for good is replaced, and only
        // while the store holds no content. A key that cannot be read right
        // now still seals the store's content: replacing it would make all of
        // that unreadable.
        if (!allowCreation || !e.permanent()) {
            throw;
        }
        discarded = true;
    }
    if (discarded) {
        co_await _safeDelete(name);
    }
    if (stored) {
        auto bytes = decodeStd(*stored);
        if (!bytes) {
            throw SecurityStateError(QStringLiteral("crypto key invalid"));
        }
        // An older version copied the legacy key without removing it; drop
        // the plain copy once the keychain holds the same key.
        if (prefs != nullptr) {
            if (auto legacy = prefs->getString(legacyPref)) {
                auto legacyBytes = decodeStd(*legacy);
                if (legacyBytes && crypto::equalConstantTime(*legacyBytes, *bytes)) {
                    prefs->remove(legacyPref);
                }
                if (legacyBytes) {
                    secureWipe(*legacyBytes);
                }
            }
        }
        co_return toSecret(std::move(*bytes));
    }

    // No content key in the keychain. An older installation kept it in the
    // preferences, also one whose store holds content sealed under it: that
    // key is moved over whether or not creation is allowed.
    if (prefs != nullptr) {
        const auto legacy = prefs->getString(legacyPref);
        if (legacy && !legacy->trimmed().isEmpty()) {
            auto bytes = decodeStd(*legacy);
            if (bytes && !bytes->isEmpty()) {
                bool copied = false;
                try {
                    co_await _storage.write(name, legacy->trimmed());
                    copied = true;
                } catch (...) {
                    copied = false;
                }
                if (copied) {
                    // The key now lives in the keychain; a plain copy must not
                    // stay in a preferences file that backups and exports read.
                    prefs->remove(legacyPref);
                    co_return toSecret(std::move(*bytes));
                }
                if (!allowCreation) {
                    // The store's content is sealed under this key: use it,
                    // and leave the plain copy for the next start to move.
                    co_return toSecret(std::move(*bytes));
                }
                secureWipe(*bytes);
            }
        }
    }

    if (!allowCreation) {
        throw ContentKeyUnavailable(QString::fromLatin1(kMsgContentKeyNotReadable));
    }
    ctx.diag().event(QStringLiteral("security"), QStringLiteral("content_key_minted"),
        {{QStringLiteral("discarded_unreadable_blob"), discarded}});
    QByteArray fresh = crypto::randomBytes(32);
    co_await _storage.write(name, QString::fromLatin1(b64Encode(fresh, B64::standard)));
    co_return toSecret(std::move(fresh));
}

QCoro::Task<SecretBuffer> SecureSecrets::requireExistingCryptoKey()
{
    auto stored = co_await _readCryptoKeyWithRetry();
    if (!stored) {
        throw ContentKeyUnavailable(QString::fromLatin1(kMsgContentKeyNotReadable));
    }
    auto bytes = decodeStd(*stored);
    if (!bytes) {
        throw SecurityStateError(QStringLiteral("crypto key invalid"));
    }
    co_return toSecret(std::move(*bytes));
}

QCoro::Task<std::optional<SecretBuffer>> SecureSecrets::readCryptoKeyIfExists()
{
    std::optional<QString> stored;
    try {
        stored = co_await _storage.read(QString::fromLatin1(kCryptoKeyKey));
    } catch (...) {
        co_return std::nullopt;
    }
    if (!stored || stored->isEmpty()) {
        co_return std::nullopt;
    }
    auto bytes = decodeStd(*stored);
    if (!bytes) {
        co_return std::nullopt;
    }
    co_return std::optional<SecretBuffer>(toSecret(std::move(*bytes)));
}

QString SecureSecrets::validateCryptoKeyB64(const QString& keyB64)
{
    const QString trimmed = keyB64.trimmed();
    if (trimmed.isEmpty()) {
        throw SecurityStateError(QStringLiteral("crypto key missing"));
    }
    auto bytes = b64Decode(trimmed, B64::standard);
    const bool ok = bytes && bytes->size() == 32;
    if (bytes) {
        secureWipe(*bytes);
    }
    if (!ok) {
        throw SecurityStateError(QStringLiteral("crypto key invalid"));
    }
    return trimmed;
}

QCoro::Task<void> SecureSecrets::setCryptoKeyB64(QString keyB64)
{
    const QString valid = validateCryptoKeyB64(keyB64);
    co_await _storage.write(QString::fromLatin1(kCryptoKeyKey), valid);
}

// ---- Profile secret ----

QCoro::Task<std::optional<QString>> SecureSecrets::getProfileSecretB64(QString profileId)
{
    try {
        co_return co_await _readKeepingOnError(QString::fromLatin1(kProfileSecretKey) + QLatin1Char('/') + profileId,
            QString::fromLatin1(kSlotProfileSecret));
    } catch (const SecureSecretUnreadable&) {
        co_return std::nullopt;
    }
}

QString SecureSecrets::validateProfileSecretB64(const QString& secretB64)
{
    const QString trimmed = secretB64.trimmed();
    if (trimmed.isEmpty()) {
        throw SecurityStateError(QStringLiteral("profile secret missing"));
    }
    auto bytes = b64Decode(trimmed, B64::standard);
    const bool ok = bytes && !bytes->isEmpty();
    if (bytes) {
        secureWipe(*bytes);
    }
    if (!ok) {
        throw SecurityStateError(QStringLiteral("profile secret invalid"));
    }
    return trimmed;
}

QCoro::Task<void> SecureSecrets::setProfileSecretB64(QString profileId, QString secretB64)
{
    const QString valid = validateProfileSecretB64(secretB64);
    co_await _storage.write(QString::fromLatin1(kProfileSecretKey) + QLatin1Char('/') + profileId, valid);
}

QCoro::Task<void> SecureSecrets::deleteProfileSecret(QString profileId)
{
    co_await _storage.remove(QString::fromLatin1(kProfileSecretKey) + QLatin1Char('/') + profileId);
}

// ---- Automatic backup password ----

QString SecureSecrets::_safeBackupAutoPasswordKey(const QString& profileId)
{
    return QString::fromLatin1(kSafeBackupAutoPasswordKey) + QLatin1Char('/') + profileId;
}

QCoro::Task<std::optional<QString>> SecureSecrets::getSafeBackupAutoPassword(QString profileId)
{
    try {
        co_return co_await _readKeepingOnError(
            _safeBackupAutoPasswordKey(profileId), QString::fromLatin1(kSlotBackupAutoPassword));
    } catch (const SecureSecretUnreadable&) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> SecureSecrets::setSafeBackupAutoPassword(QString password, QString profileId)
{
    co_await _storage.write(_safeBackupAutoPasswordKey(profileId), password);
}

QCoro::Task<void> SecureSecrets::deleteSafeBackupAutoPassword(QString profileId)
{
    co_await _safeDelete(_safeBackupAutoPasswordKey(profileId));
}

// ---- Application-lock records ----

QString SecureSecrets::_appLockSecretKey(const QString& lockSlot)
{
    return QString::fromLatin1(kAppLockSecretKey) + QLatin1Char('/') + lockSlot;
}

QCoro::Task<std::optional<QString>> SecureSecrets::getAppLockSecret(QString lockSlot)
{
    co_return co_await _readKeepingOnError(_appLockSecretKey(lockSlot), QString::fromLatin1(kSlotAppLock));
}

QCoro::Task<void> SecureSecrets::setAppLockSecret(QString lockSlot, QString value)
{
    co_await _storage.write(_appLockSecretKey(lockSlot), value);
}

QCoro::Task<void> SecureSecrets::deleteAppLockSecret(QString lockSlot)
{
    co_await _safeDelete(_appLockSecretKey(lockSlot));
}

// ---- Support seed ----

QCoro::Task<SecretBuffer> SecureSecrets::getOrCreateSupportSeed()
{
    auto self = *this;
    std::function<QCoro::Task<SecretBuffer>()> action
        = [self]() mutable { return self._getOrCreateSupportSeedLocked(); };
    co_return co_await runtime(_storage.context())
        .createLocks.run<SecretBuffer>(_storage.scopedKey(QString::fromLatin1(kSupportSeedKey)), std::move(action));
}

QCoro::Task<SecretBuffer> SecureSecrets::_getOrCreateSupportSeedLocked()
{
    const QString name = QString::fromLatin1(kSupportSeedKey);
    std::optional<QString> stored;
    bool lost = false;
    try {
        stored = co_await _readKeepingOnError(name, QString::fromLatin1(kSlotSupportSeed));
    } catch (const SecureSecretUnreadable& e) {
        if (!e.permanent()) {
            throw;
        }
        lost = true;
    }
    if (lost) {
        co_await _safeDelete(name);
    }
    if (stored) {
        auto bytes = decodeStd(*stored);
        if (!bytes) {
            throw SecurityStateError(QStringLiteral("support seed invalid"));
        }
        co_return toSecret(std::move(*bytes));
    }
    QByteArray fresh = crypto::randomBytes(32);
    co_await _storage.write(name, QString::fromLatin1(b64Encode(fresh, B64::standard)));
    co_return toSecret(std::move(fresh));
}

} // namespace quorvell
