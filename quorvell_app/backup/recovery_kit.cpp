#include "backup/recovery_kit.h"

#include "backup/backup_envelope_p.h"
#include "backup/backup_password_policy.h"
#include "backup/restore_payload_validation.h"
#include "backup/safe_backup.h"
#include "core/secret.h"
#include "core/worker_run.h"
#include "security/security_errors.h"

namespace quorvell {

namespace {

const backup_envelope::Texts kKitTexts{RecoveryKitV1::kPrefix, "Not a recovery kit", "Unsupported recovery kit",
    "Unsupported recovery kit PBKDF2 iteration count"};

const QString kKitLabel = QStringLiteral("Recovery kit");

} // namespace

Json RecoveryKitPlainV1::toJson() const
{
    Json j = Json::object();
    j["v"] = 1;
    j["profile_id"] = toStd(profileId);
    j["profile_secret_b64"] = toStd(profileSecretB64);
    j["device_id"] = toStd(deviceId);
    j["device_keys_material_json"] = toStd(deviceKeysMaterialJson);
    j["server_binding"] = toStd(serverBinding);
    if (accountIdentitySeedB64 && !accountIdentitySeedB64->trimmed().isEmpty()) {
        j["account_identity_seed_b64"] = toStd(accountIdentitySeedB64->trimmed());
    }
    return j;
}

RecoveryKitPlainV1 RecoveryKitPlainV1::fromJson(const Json& map)
{
    const Json* v = json::member(map, "v");
    if (v == nullptr || !v->is_number() || v->get<double>() != 1.0) {
        QString text = QStringLiteral("null");
        if (v != nullptr && v->is_string()) {
            text = toQString(v->get_ref<const std::string&>());
        } else if (v != nullptr && !v->is_null()) {
            text = toQString(dumpJson(*v));
        }
        throw SecurityStateError(QStringLiteral("Unsupported recovery kit version: ") + text);
    }
    RecoveryKitPlainV1 r;
    r.accountIdentitySeedB64 = _optionalSeedB64(json::member(map, "account_identity_seed_b64"));
    r.profileId = backup_envelope::requiredText(kKitLabel, map, "profile_id");
    r.profileSecretB64 = backup_envelope::requiredText(kKitLabel, map, "profile_secret_b64");
    r.deviceId = backup_envelope::requiredText(kKitLabel, map, "device_id");
    r.deviceKeysMaterialJson = backup_envelope::requiredText(kKitLabel, map, "device_keys_material_json");
    r.serverBinding = backup_envelope::requiredText(kKitLabel, map, "server_binding");
    r.validateRestorePayload();
    return r;
}

void RecoveryKitPlainV1::validateRestorePayload() const
{
    validateRestoreIdentityPayload(
        kKitLabel, profileId, profileSecretB64, deviceId, deviceKeysMaterialJson, serverBinding);
}

QByteArray RecoveryKitV1::_deriveKey(const QString& password, const QByteArray& salt, int64_t iterations)
{
    return backup_envelope::deriveKey(iterations, password, salt);
}

int64_t RecoveryKitV1::_validatedIter(const Json* value)
{
    return backup_envelope::validatedIter(kKitTexts, value);
}

QString RecoveryKitV1::_encryptBody(const RecoveryKitPlainV1& plain, const QString& password)
{
    QByteArray bytes = dumpJsonBytes(plain.toJson());
    QString text = backup_envelope::seal(kKitTexts, password, bytes, kWriteIterations);
    secureWipe(bytes);
    return text;
}

RecoveryKitPlainV1 RecoveryKitV1::_decryptBody(const QString& payload, const QString& password)
{
    const std::function<RecoveryKitPlainV1(const Json&)> build
        = [](const Json& obj) { return RecoveryKitPlainV1::fromJson(obj); };
    return backup_envelope::open<RecoveryKitPlainV1>(kKitTexts, password, payload, build);
}

QCoro::Task<QString> RecoveryKitV1::encryptToPayload(QString password, RecoveryKitPlainV1 plain)
{
    BackupPasswordPolicy::validateOrThrow(password);
    std::function<QString()> job = [password, plain]() { return _encryptBody(plain, password); };
    co_return co_await runOnWorker<QString>(std::move(job));
}

QCoro::Task<RecoveryKitPlainV1> RecoveryKitV1::decryptFromPayload(QString password, QString payload)
{
    std::function<RecoveryKitPlainV1()> job = [password, payload]() { return _decryptBody(payload, password); };
    co_return co_await runOnWorker<RecoveryKitPlainV1>(std::move(job));
}

} // namespace quorvell
