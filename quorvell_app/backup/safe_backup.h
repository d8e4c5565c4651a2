#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string_view>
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
    // The same, moving the snapshot out of `map` instead of copying it.
    static SafeBackupPlainV1 fromJson(Json&& map);
    void validateRestorePayload() const;
    // Everything but the snapshot, unvalidated.
    static SafeBackupPlainV1 _parseWithoutSnapshot(const Json& map);
};

// The plaintext text of a safe backup written piece by piece: the same bytes
// as dumpJsonBytes(plain.toJson()) for a record whose snapshot holds the
// tables added here and whose files are the ones appended here, in the same
// order. The store's tables and the files never exist as one JSON tree or as
// a second whole copy: each table's rows are released as they are written
// and each file is read and encoded in chunks.
class SafeBackupPlainText {
public:
    // Writes the members before "db_snapshot" from `plain`; its snapshot,
    // files, cosmetics, creation time and portable preferences are ignored.
    explicit SafeBackupPlainText(const SafeBackupPlainV1& plain);
    ~SafeBackupPlainText();
    SafeBackupPlainText(const SafeBackupPlainText&) = delete;
    SafeBackupPlainText& operator=(const SafeBackupPlainText&) = delete;

    void beginSnapshot();
    // Writes and releases the rows (anything but an array is written as an
    // empty table).
    void addTable(std::string_view name, Json&& rows);
    void endSnapshot();

    void beginFiles();
    // Appends one file as standard base64 read from `source` in chunks;
    // false, with nothing written, when the source fails to read.
    bool addFile(const QString& relativePath, QIODevice& source);
    // Appends one file given as standard base64 text.
    void addFileB64(const QString& relativePath, const QString& b64);
    void endFiles();

    // Writes "cosmetics", "created_at_ms" and "prefs_all" from `plain`,
    // closes the record and hands the text over.
    QByteArray finish(const SafeBackupPlainV1& plain);

private:
    void _member(std::string_view name);

    QByteArray _text;
    bool _firstInGroup = true;
};

// The text form "quorvell-safe:v1:" + base64url envelope.
class SafeBackupV1 {
public:
    static constexpr const char* kPrefix = "quorvell-safe:v1:";
    static constexpr int64_t kWriteIterations = 400'000;
    static constexpr int64_t kAccessIterations = 200'000;

    // Applies the password policy here, then seals on a worker thread.
    static QCoro::Task<QString> encryptToPayload(QString password, SafeBackupPlainV1 plain);
    // The same for a plaintext already written as text (SafeBackupPlainText);
    // the text is wiped and released once sealed.
    static QCoro::Task<QString> encryptTextToPayload(QString password, QByteArray plaintext);
    // Opens on a worker thread; any password that opens the text is taken.
    static QCoro::Task<SafeBackupPlainV1> decryptFromPayload(QString password, QString payload);
    // PBKDF2 with 200,000 iterations (synchronous: call it from a worker).
    static QByteArray deriveAccessBase(const QString& password, const QByteArray& salt);

    // The synchronous bodies the workers run.
    static QString _encryptBody(const SafeBackupPlainV1& plain, const QString& password);
    static QString _encryptTextBody(QByteArray& plaintext, const QString& password);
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
