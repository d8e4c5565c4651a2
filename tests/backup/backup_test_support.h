#pragma once

#include "backup/recovery_kit.h"
#include "backup/safe_backup.h"
#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "security/device_keys.h"

#include <QString>

#include <functional>

namespace quorvell::test {

inline const QString kBinding = QStringLiteral("keys=https://keys.example.org;relay=https://relay.example.org/api");

// A password the backup policy accepts.
inline const QString kGoodPassword = QStringLiteral("Correct-Horse#9");

inline RecoveryKitPlainV1 sampleKit()
{
    crypto::ensureInitialized();
    RecoveryKitPlainV1 k;
    k.profileId = QStringLiteral("p_owner");
    k.profileSecretB64 = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    k.deviceId = QStringLiteral("d_1");
    k.deviceKeysMaterialJson = toQString(DeviceKeyMaterialV1::createNew().toJsonText());
    k.serverBinding = kBinding;
    k.accountIdentitySeedB64 = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    return k;
}

inline SafeBackupPlainV1 samplePlain()
{
    const auto k = sampleKit();
    SafeBackupPlainV1 p;
    p.profileId = k.profileId;
    p.profileSecretB64 = k.profileSecretB64;
    p.deviceId = k.deviceId;
    p.deviceKeysMaterialJson = k.deviceKeysMaterialJson;
    p.serverBinding = k.serverBinding;
    p.accountIdentitySeedB64 = k.accountIdentitySeedB64;
    p.cryptoKeyB64 = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    p.contacts = {SafeBackupContactV1{QStringLiteral("p_bob"), QStringLiteral("Bob"), true},
        SafeBackupContactV1{QStringLiteral("p_eve"), std::nullopt, std::nullopt}};
    p.blockedProfiles = {QStringLiteral("p_mallory")};
    p.darkMode = true;
    p.myNickname = QStringLiteral("Ann");
    p.profileAvatarGradientIndex = 3;
    p.profileAvatarIconScale = 1.25;
    p.personalConvoIds = {QStringLiteral("c_1")};
    p.dbSnapshot = Json::parse(R"({"events":[{"event_id":"e1","convo_id":"c_1","type":"msg","created_at_ms":5}]})");
    p.filesB64 = std::vector<std::pair<QString, QString>>{
        {QStringLiteral("avatars/me.png"), QString::fromLatin1(b64Encode(QByteArray("png-bytes")))}};
    p.createdAtMs = 1'700'000'000'000;
    return p;
}

// Decodes an envelope text, lets `edit` change its JSON, encodes it again.
inline QString rewriteEnvelope(const QString& text, const QString& prefix, const std::function<void(Json&)>& edit)
{
    auto raw = b64Decode(text.mid(prefix.size()).toLatin1(), B64::url);
    Json env = *parseJsonObject(*raw);
    edit(env);
    return prefix + QString::fromLatin1(b64Encode(dumpJsonBytes(env), B64::url));
}

} // namespace quorvell::test
