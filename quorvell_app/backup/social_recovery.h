#pragma once

#include "backup/recovery_kit.h"
#include "core/json.h"
#include "crypto/random_source.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

// A recovery that cannot go on; code() is one of "no_shares", "mixed_sets",
// "bad_share", "not_enough_shares", "bad_blob", "auth_failed",
// "bad_payload", "owner_mismatch". what() is "SocialRecoveryException(" +
// code + ")".
class SocialRecoveryException : public std::runtime_error {
public:
    explicit SocialRecoveryException(const QString& code);
    const QString& code() const { return _code; }

private:
    QString _code;
};

// The sealed blob every guardian holds and one share per guardian, in the
// order given (standard base64).
struct SocialRecoverySetup {
    QString blobB64;
    QStringList sharesB64;
};

struct SocialRecoveryResult {
    RecoveryKitPlainV1 kit;
    std::optional<QString> safeBackupAutoPassword;
};

// The share a guardian keeps for an owner.
struct GuardianShare {
    QString ownerProfileId;
    QString ownerName;
    int64_t version = 0;
    int64_t t = 0;
    int64_t n = 0;
    QString shareB64;
    QString blobB64;
    int64_t receivedAtMs = 0;

    Json toJson() const;
    // None for missing or out-of-range members; a member of the wrong type
    // raises SecurityTypeError.
    static std::optional<GuardianShare> tryParse(const Json& map);
};

// A share released to the owner's request code.
struct GuardianRelease {
    QString nonce;
    QString ownerProfileId;
    int64_t version = 0;
    int64_t t = 0;
    QString shareB64;
    QString blobB64;

    Json toJson() const;
    static std::optional<GuardianRelease> tryParse(const Json& map);
};

// The owner's record of one guardian.
struct SocialRecoveryGuardianEntry {
    QString profileId;
    QString status; // "sent", "failed" or "accepted"
    int64_t updatedAtMs = 0;

    Json toJson() const;
    static std::optional<SocialRecoveryGuardianEntry> tryParse(const Json& value);
};

// The owner's current setup.
struct SocialRecoveryGuardiansState {
    int64_t version = 0;
    int64_t t = 2;
    std::vector<SocialRecoveryGuardianEntry> guardians;
    int64_t updatedAtMs = 0;

    int accepted() const;
    bool ready() const { return accepted() >= t; }
    Json toJson() const;
    static SocialRecoveryGuardiansState fromJson(const Json& map);
};

// "quorvell://recover#" + profile id + "." + nonce.
struct RecoveryRequestCode {
    QString profileId;
    QString nonce;

    // 12 random bytes, base64url without padding (16 characters).
    static RecoveryRequestCode generate(const QString& profileId);
    QString encode() const;
    static std::optional<RecoveryRequestCode> tryParse(const QString& text);
};

class SocialRecovery {
public:
    static constexpr const char* kAadLabel = "quorvell-social-recovery-v1";
    static constexpr const char* kWordsLabel = "quorvell-guardian-words|";

    // Raises crypto::ArgumentError "guardians must be in [2, 5]" or
    // "threshold must be in [2, <count>]".
    static QCoro::Task<SocialRecoverySetup> createSetup(int guardianCount, RecoveryKitPlainV1 kit,
        std::optional<QString> safeBackupAutoPassword, int threshold, int64_t version,
        RandomBytesFn random = systemRandomBytes());
    static QCoro::Task<SocialRecoveryResult> recover(std::vector<GuardianRelease> releases);
    // The four words owner and guardian compare, the same on every device.
    static QCoro::Task<QStringList> checkWords(QString text);

    static QByteArray _aad(const QString& ownerProfileId, int64_t version);
    static QStringList _checkWordsNow(const QString& text);
    // The fixed list of 256 words.
    static const std::vector<const char*>& wordList();
};

} // namespace quorvell
