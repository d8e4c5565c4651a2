#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// One contact of a safe backup.
struct SafeBackupContactV1 {
    QString profileId;
    std::optional<QString> displayName;
    std::optional<bool> displayNameIsCustom;

    Json toJson() const;
    // Raises SecurityStateError "Safe backup missing profile_id".
    static SafeBackupContactV1 fromJson(const Json& map);
};

// The plaintext of a safe backup: everything that brings a profile back on a
// new installation.
struct SafeBackupPlainV1 {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    QString deviceKeysMaterialJson;
    std::optional<QString> cryptoKeyB64;
    QString serverBinding;
    std::optional<QString> accountIdentitySeedB64;
    std::vector<SafeBackupContactV1> contacts;
    QStringList blockedProfiles;
    // "prefs"
    bool darkMode = false;
    bool blockUnverified = false;
    bool shareNicknameInQr = false;
    QString myNickname;
    std::optional<QString> profileIconAssetPath;
    int64_t profileAvatarGradientIndex = 0;
    double profileAvatarIconScale = 1.0;
    QStringList profileGalleryPaths;
    QStringList profileBackgroundPaths;
    QStringList profileMusicPaths;
    QStringList personalConvoIds;
    // Table snapshot (table name -> rows), relative path -> standard base64,
    // chosen cosmetics, portable preferences (key -> {"t", "v"}).
    std::optional<Json> dbSnapshot;
    std::optional<std::vector<std::pair<QString, QString>>> filesB64;
    std::optional<Json> cosmetics;
    std::optional<int64_t> createdAtMs;
    std::optional<Json> prefsAll;

    Json toJson() const;
    // Parses, then validates (validateRestorePayload). Raises
    // SecurityStateError with the record's messages.
    static SafeBackupPlainV1 fromJson(const Json& map);
    void validateRestorePayload() const;
};

// The text form "quorvell-safe:v1:" + base64url envelope.
class SafeBackupV1 {
public:
    static constexpr const char* kPrefix = "quorvell-safe:v1:";
    static constexpr int64_t kWriteIterations = 400'000;
    static constexpr int64_t kAccessIterations = 200'000;

    // Applies the password policy here, then seals on a worker thread.
    static QCoro::Task<QString> encryptToPayload(QString password, SafeBackupPlainV1 plain);
    // Opens on a worker thread; any password that opens the text is taken.
    static QCoro::Task<SafeBackupPlainV1> decryptFromPayload(QString password, QString payload);
    // PBKDF2 with 200,000 iterations (synchronous: call it from a worker).
    static QByteArray deriveAccessBase(const QString& password, const QByteArray& salt);

    // The synchronous bodies the workers run.
    static QString _encryptBody(const SafeBackupPlainV1& plain, const QString& password);
    static SafeBackupPlainV1 _decryptBody(const QString& payload, const QString& password);
    static int64_t _validatedIter(const Json* value);
};

// The trimmed seed text when it decodes from standard base64 to exactly 32
// bytes; none otherwise (never an error).
std::optional<QString> _optionalSeedB64(const Json* value);

// Access values of the server copy of a backup: the salt and verifier go up
// with an upload, the token proves the password when the copy is fetched.
struct BackupAccessV1 {
    static constexpr const char* kTokenLabel = "bltytuin-azkuss-xhywtu-o8";

    QString saltB64;
    QString tokenB64;
    QString verifierB64;

    // New random salt; the derivation runs on a worker.
    static QCoro::Task<BackupAccessV1> mint(QString password);
    // Raises crypto::FormatError for a salt that is not standard base64.
    static QCoro::Task<BackupAccessV1> fromSalt(QString password, QString saltB64);
    static BackupAccessV1 _derive(const QString& password, const QByteArray& salt);
};

} // namespace quorvell
