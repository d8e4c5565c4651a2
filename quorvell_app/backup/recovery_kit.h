#pragma once

#include "core/json.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

// The identity of a profile and of the device that made the kit: enough to
// take the profile over on a new installation, no content or history.
struct RecoveryKitPlainV1 {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    QString deviceKeysMaterialJson;
    QString serverBinding;
    std::optional<QString> accountIdentitySeedB64;

    Json toJson() const;
    // Parses, then validates. Raises SecurityStateError "Unsupported recovery
    // kit version: <v>", "Recovery kit missing <key>" and the identity
    // check's messages.
    static RecoveryKitPlainV1 fromJson(const Json& map);
    void validateRestorePayload() const;
};

// The text form "quorvell-recovery:v1:" + base64url envelope.
class RecoveryKitV1 {
public:
    static constexpr const char* kPrefix = "quorvell-recovery:v1:";
    static constexpr int64_t kWriteIterations = 200'000;

    // Applies the password policy here, then seals on a worker thread.
    static QCoro::Task<QString> encryptToPayload(QString password, RecoveryKitPlainV1 plain);
    static QCoro::Task<RecoveryKitPlainV1> decryptFromPayload(QString password, QString payload);

    static QByteArray _deriveKey(
        const QString& password, const QByteArray& salt, int64_t iterations = kWriteIterations);
    static int64_t _validatedIter(const Json* value);
    static QString _encryptBody(const RecoveryKitPlainV1& plain, const QString& password);
    static RecoveryKitPlainV1 _decryptBody(const QString& payload, const QString& password);
};

} // namespace quorvell
