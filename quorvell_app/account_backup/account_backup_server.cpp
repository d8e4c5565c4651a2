// The key server's copy of the safe backup: uploads through one gate, read
// access bound to the backup password, fetch and delete with this device's
// signature.

#include "account_backup/account_backup_p.h"
#include "account_backup/account_backup_service.h"
#include "account_backup/backup_signed_texts.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "transport/keys_client.h"
#include "transport/server_clock.h"

namespace quorvell {

namespace {

// A device-signed envelope over one canonical text; none without ids or key
// material.
QCoro::Task<std::optional<RequestSignature>> buildKeysAuthEnvelope(
    RuntimeContext& ctx, QString profileId, QString deviceId, std::function<QByteArray(int64_t, QString)> text)
{
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        co_return std::nullopt;
    }
    try {
        const crypto::Ed25519KeyPair identity
            = co_await DeviceKeys::create(ctx).loadIdentityKeyPair(deviceId, profileId);
        RequestSignature s;
        s.deviceId = deviceId;
        s.tsMs = ServerClock::instance(ctx).nowMs();
        s.nonceB64 = AuthSigner::randomNonceB64();
        s.signatureB64 = AuthSigner::signEd25519B64(identity, text(s.tsMs, s.nonceB64));
        co_return s;
    } catch (...) {
        co_return std::nullopt;
    }
}

QString classifyShortReason(const std::exception_ptr& failure)
{
    const QString text = account_backup_detail::failureMessage(failure).toLower();
    if (text.contains(QStringLiteral("429"))) {
        return QStringLiteral("rate_limited");
    }
    if (text.contains(QStringLiteral("timeout")) || text.contains(QStringLiteral("timed out"))) {
        return QStringLiteral("timeout");
    }
    if (text.contains(QStringLiteral("401"))) {
        return QStringLiteral("unauthorized");
    }
    if (text.contains(QStringLiteral("403"))) {
        return QStringLiteral("forbidden");
    }
    if (text.contains(QStringLiteral("404"))) {
        return QStringLiteral("not_found");
    }
    if (text.contains(QStringLiteral("connect")) || text.contains(QStringLiteral("network"))) {
        return QStringLiteral("network");
    }
    return QStringLiteral("other");
}

} // namespace

bool AccountBackupService::hasServerBackupCopy()
{
    return _host.backupPreferences().getInt(QString::fromLatin1(kLastServerSavedKey)).value_or(0) > 0;
}

bool AccountBackupService::serverBackupNeedsAccessUpgrade()
{
    return hasServerBackupCopy()
        && !_host.backupPreferences().getBool(QString::fromLatin1(kServerAccessBoundKey)).value_or(false);
}

QCoro::Task<BackupUpload> AccountBackupService::_signedBackupUpload(
    QString text, QString payloadSha256B64, QString profileSecretB64, QString password)
{
    const QString profileId = _host.backupProfileId();
    const QString deviceId = _host.backupDeviceId();
    BackupUpload u;
    u.profileId = profileId;
    u.profileSecretB64 = profileSecretB64;
    u.deviceId = deviceId;
    u.payload = text;
    u.payloadSha256B64 = payloadSha256B64;
    u.tsMs = ServerClock::instance(_ctx).nowMs();
    u.nonceB64 = AuthSigner::randomNonceB64();
    const SignedBackupAccess signedAccess
        = co_await _signBackupSetWithAccess(deviceId, u.nonceB64, password, u.payloadSha256B64, profileId, u.tsMs);
    u.accessSaltB64 = signedAccess.accessSaltB64;
    u.accessVerifierB64 = signedAccess.accessVerifierB64;
    u.signatureB64 = signedAccess.sigB64;
    co_return u;
}

QCoro::Task<SignedBackupAccess> AccountBackupService::_signBackupSetWithAccess(
    QString deviceId, QString nonceB64, QString password, QString payloadSha256B64, QString profileId, int64_t tsMs)
{
    const BackupAccessV1 access = co_await BackupAccessV1::mint(password);
    const crypto::Ed25519KeyPair identity = co_await DeviceKeys::create(_ctx).loadIdentityKeyPair(deviceId, profileId);
    SignedBackupAccess out;
    out.accessSaltB64 = access.saltB64;
    out.accessVerifierB64 = access.verifierB64;
    out.sigB64 = AuthSigner::signEd25519B64(identity,
        keysBackupSetMessageV2(
            profileId, deviceId, payloadSha256B64, access.saltB64, access.verifierB64, tsMs, nonceB64));
    co_return out;
}

// Collects without media and seals; fills the profile secret of the plaintext.
QCoro::Task<QString> AccountBackupService::_sealForServer(QString password, QString* profileSecretB64)
{
    _throwIfTransportBlocked();
    if (_host.backupKeysClient() == nullptr || _host.backupProfileId().isEmpty() || _host.backupDeviceId().isEmpty()
        || _host.backupStore() == nullptr) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    SafeBackupPlainV1 plain = co_await _collectSafeBackupPlain(false);
    *profileSecretB64 = plain.profileSecretB64;
    co_return co_await SafeBackupV1::encryptToPayload(password, std::move(plain));
}

QCoro::Task<bool> AccountBackupService::uploadSafeBackupToServer(
    QString password, std::optional<int64_t> skipIfStartedSinceMs)
{
    auto alive = _lifetime.token();
    std::function<QCoro::Task<bool>()> upload = [this, alive, password]() -> QCoro::Task<bool> {
        QString secret;
        const QString text = co_await _sealForServer(password, &secret);
        KeysClient* keys = _host.backupKeysClient();
        if (!alive || keys == nullptr) {
            throw BackupStateError(QStringLiteral("state not ready"));
        }
        QCoro::Task<BackupUpload> signing
            = _signedBackupUpload(text, AuthSigner::sha256B64Text(text), secret, password);
        BackupUpload u = co_await std::move(signing);
        keys = _host.backupKeysClient();
        if (!alive || keys == nullptr) {
            throw BackupStateError(QStringLiteral("state not ready"));
        }
        const bool ok = co_await keys->backupSet(u);
        if (ok && alive) {
            co_await _rememberBackedUpEventCount();
            PreferencesStore& prefs = _host.backupPreferences();
            prefs.setInt(QString::fromLatin1(kLastServerSavedKey), _ctx.clock().nowMs());
            prefs.setBool(QString::fromLatin1(kServerAccessBoundKey),
                !u.accessSaltB64.isEmpty() && !u.accessVerifierB64.isEmpty());
            _notify();
        }
        co_return ok;
    };
    std::function<bool(const bool&)> succeeded = [](const bool& ok) { return ok; };
    const std::optional<bool> result
        = co_await _uploadGate.run<bool>(succeeded, password, std::move(upload), skipIfStartedSinceMs);
    if (!result) {
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("upload_skipped_fresh"), {});
        co_return true;
    }
    co_return *result;
}

QCoro::Task<SafeBackupUploadResult> AccountBackupService::uploadSafeBackupToServerVerified(QString password)
{
    auto alive = _lifetime.token();
    std::function<QCoro::Task<SafeBackupUploadResult>()> upload
        = [this, alive, password]() -> QCoro::Task<SafeBackupUploadResult> {
        QString secret;
        const QString text = co_await _sealForServer(password, &secret);
        const QByteArray bytes = text.toUtf8();
        if (bytes.size() > kServerMaxBytes) {
            throw BackupStateError(QStringLiteral("Резервная копия слишком большая для сервера: ")
                + QString::number(static_cast<double>(bytes.size()) / 1'048'576.0, 'f', 2)
                + QStringLiteral(" МБ (лимит 200 МБ). Сохраните копию в файл на этом ПК."));
        }
        QCoro::Task<BackupUpload> signing = _signedBackupUpload(text, AuthSigner::sha256B64(bytes), secret, password);
        BackupUpload u = co_await std::move(signing);
        KeysClient* keys = _host.backupKeysClient();
        if (!alive || keys == nullptr) {
            throw BackupStateError(QStringLiteral("state not ready"));
        }
        if (!co_await keys->backupSet(u)) {
            throw BackupStateError(
                QStringLiteral("Сервер отклонил резервную копию (backup_set → ok:false). Проверьте, что это устройство "
                               "привязано к профилю ")
                + u.profileId + QStringLiteral(", и повторите."));
        }
        if (!alive) {
            throw BackupStateError(QStringLiteral("state not ready"));
        }
        const ServerBackupFetch back = co_await backupGetFromServer(u.profileId, true);
        if (!back.exists || !back.payload) {
            throw BackupStateError(QStringLiteral(
                "Сервер подтвердил запись, но копия не читается обратно. Считайте загрузку НЕуспешной и повторите."));
        }
        if (AuthSigner::sha256B64Text(*back.payload) != u.payloadSha256B64) {
            throw BackupStateError(QStringLiteral(
                "Копия на сервере не совпадает с загруженной (хеш отличается). Считайте загрузку НЕуспешной и "
                "повторите."));
        }
        if (alive) {
            PreferencesStore& prefs = _host.backupPreferences();
            prefs.setInt(QString::fromLatin1(kLastServerSavedKey), _ctx.clock().nowMs());
            prefs.setBool(QString::fromLatin1(kServerAccessBoundKey),
                !u.accessSaltB64.isEmpty() && !u.accessVerifierB64.isEmpty());
            _notify();
        }
        co_return SafeBackupUploadResult{u.profileId, static_cast<int64_t>(bytes.size()), back.updatedAtMs};
    };
    std::function<bool(const SafeBackupUploadResult&)> succeeded = [](const SafeBackupUploadResult&) { return true; };
    const std::optional<SafeBackupUploadResult> result
        = co_await _uploadGate.run<SafeBackupUploadResult>(succeeded, password, std::move(upload));
    co_return result.value_or(SafeBackupUploadResult{});
}

QCoro::Task<ServerBackupFetch> AccountBackupService::backupGetFromServer(
    QString profileId, bool signedRequest, std::optional<QString> backupPassword)
{
    KeysClient* keys = _host.backupKeysClient();
    if (keys == nullptr) {
        co_return ServerBackupFetch{};
    }
    auto alive = _lifetime.token();
    QString token;
    const QString password = backupPassword.value_or(QString()).trimmed();
    if (!password.isEmpty()) {
        try {
            const QString salt = co_await keys->backupAccessChallenge(profileId);
            if (!salt.isEmpty()) {
                token = (co_await BackupAccessV1::fromSalt(password, salt)).tokenB64;
            }
        } catch (...) {
            if (alive) {
                _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("access_challenge_failed"),
                    {{QStringLiteral("reason"), classifyShortReason(std::current_exception())}});
            }
        }
        if (!alive || (keys = _host.backupKeysClient()) == nullptr) {
            co_return ServerBackupFetch{};
        }
    }
    std::optional<RequestSignature> signature;
    const QString deviceId = _host.backupDeviceId();
    if (signedRequest && !deviceId.isEmpty()) {
        std::function<QByteArray(int64_t, QString)> text = [deviceId, profileId](int64_t ts, QString nonce) {
            return keysBackupGetMessage(deviceId, profileId, ts, nonce);
        };
        signature = co_await buildKeysAuthEnvelope(_ctx, _host.backupProfileId(), deviceId, std::move(text));
        if (!alive || (keys = _host.backupKeysClient()) == nullptr) {
            co_return ServerBackupFetch{};
        }
    }
    const ServerBackup got = co_await keys->backupGet(profileId, token, signature);
    co_return ServerBackupFetch{got.exists, got.payload, got.updatedAtMs};
}

QCoro::Task<bool> AccountBackupService::deleteServerBackup()
{
    _throwIfTransportBlocked();
    const QString profileId = _host.backupProfileId();
    if (_host.backupKeysClient() == nullptr || profileId.isEmpty()) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    auto alive = _lifetime.token();
    const std::optional<QString> secret = co_await SecureSecrets::create(_ctx).getProfileSecretB64(profileId);
    if (!secret || secret->isEmpty()) {
        throw BackupStateError(QStringLiteral("profile secret unavailable"));
    }
    const QString deviceId = _host.backupDeviceId();
    std::function<QByteArray(int64_t, QString)> text = [deviceId, profileId](int64_t ts, QString nonce) {
        return keysBackupDeleteMessage(deviceId, profileId, ts, nonce);
    };
    const std::optional<RequestSignature> envelope
        = co_await buildKeysAuthEnvelope(_ctx, profileId, deviceId, std::move(text));
    if (!envelope) {
        throw BackupStateError(QStringLiteral("keys device-auth not ready"));
    }
    KeysClient* keys = alive ? _host.backupKeysClient() : nullptr;
    if (keys == nullptr) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    const bool deleted = co_await keys->backupDelete(profileId, *secret, *envelope);
    _ctx.diag().event(
        QStringLiteral("backup"), QStringLiteral("server_backup_deleted"), {{QStringLiteral("deleted"), deleted}});
    co_return deleted;
}

} // namespace quorvell
