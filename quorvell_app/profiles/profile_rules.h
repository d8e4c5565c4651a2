#pragma once

// The plain rules of profiles: how own values are normalized, the privacy
// audiences, the signed texts of a published profile record, the names of
// cached picture files and the pacing of peer refreshes. No Qt objects, no
// input or output: the profiles service calls them.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvell {

// ---- Own values ----

// Trimmed, control white space to blanks, runs of white space to one blank,
// at most 32 UTF-16 units (a blank left at the cut stays).
QString normalizeProfileNickname(const QString& nickname);
// The same rules, at most 140 UTF-16 units.
QString _sanitizeProfileBio(const QString& bio);
// Lower-case letters, digits and "_", 1 to 32 characters; anything else is
// no id.
std::optional<QString> _normalizeCosmeticId(const std::optional<QString>& text);
// "gallery" and "backgrounds" take pictures, "music" takes sound files.
bool isSupportedProfileMediaPath(const QString& kind, const QString& path);
// A stored media path made usable under the current documents folder, or
// none; never throws.
std::optional<QString> _rebaseOwnMediaPath(const std::optional<QString>& stored, const QString& documentsDir);
// Trimmed, non-empty paths of existing files, first occurrence kept.
QStringList _cleanupExistingPaths(const QStringList& paths);
// The trimmed path of an existing, non-empty file; none otherwise.
std::optional<QString> _existingAvatarFilePath(const std::optional<QString>& path);

// Whether the bytes are a HEIC/HEIF picture (an ISO box file of a HEIF
// brand).
bool looksLikeHeif(const QByteArray& bytes);

// ---- Privacy audiences ----

inline constexpr std::array<const char*, 6> kPrivacyCategories
    = {"last_seen", "photo", "forwards", "calls", "voice_messages", "messages"};

// The six categories in their fixed order, each with its audience.
using PrivacyAudienceMap = std::array<std::pair<QString, QString>, 6>;

PrivacyAudienceMap ownPrivacyAudienceDefaults();
PrivacyAudienceMap peerPrivacyAudienceDefaults();
bool isPrivacyCategory(const QString& category);
QString _normalizePrivacyAudienceValue(const QString& text, const QString& fallback = QStringLiteral("everyone"));
// Never throws: a malformed text gives the defaults.
PrivacyAudienceMap _parsePrivacyAudienceMap(const std::optional<QString>& text, const PrivacyAudienceMap& defaults);
// Compact JSON, the six categories in order.
QString _encodePrivacyAudienceMap(const PrivacyAudienceMap& map);
bool _privacyAudienceMapsEqual(const PrivacyAudienceMap& a, const PrivacyAudienceMap& b);
QString audienceOf(const PrivacyAudienceMap& map, const QString& category);
PrivacyAudienceMap withAudience(PrivacyAudienceMap map, const QString& category, const QString& audience);
// "nobody" refuses contacts too.
bool _audienceAllows(const QString& audience, bool isContact);

// ---- The published record ----

inline constexpr const char* kProfileMetaSetDomain = "QUORVELL-PROFILE-META-SET-V1";
inline constexpr const char* kProfileMetaRecordDomain = "QUORVELL-PROFILE-META-RECORD-V2";

// What one attempt publishes.
struct ProfileMetaFields {
    QString profileId;
    QString deviceId;
    QString nickname; // trimmed; empty goes out as null
    QString avatarPngB64; // empty for the attempt without picture
    QString bio; // sanitized; empty goes out as null
    QString privacyAudienceJson;
    bool searchableByNickname = false;
    std::optional<QString> frameId;
    std::optional<QString> coverId;
    std::optional<QString> coverPngB64;
    std::optional<QString> emojiStatus;
    // Raised by every publication of the account; readers refuse a record
    // older than the one they hold.
    int64_t metaRev = 0;
};

// The key server's text: seven fields, no time (the server checks it).
QByteArray profileMetaSetMessage(const ProfileMetaFields& fields);
// The text readers check: every published field and the revision, so that
// neither a field nor an older record can be passed off as the publisher's.
QByteArray profileMetaRecordMessage(const ProfileMetaFields& fields);

// How a reader judges a record against the revision it holds.
enum class ProfileMetaRecordVerdict { accept, refuseOlder, refuseBadSignature };
// cachedRev: the revision of the record held (0 when none or of the old,
// unrevised form). signerKey: the publishing device's identity key when
// known. A revised record whose signature fails its known key is refused; a
// record of the old form is read unless a revised one was held before.
ProfileMetaRecordVerdict judgeProfileMetaRecord(const ProfileMetaFields& record,
    const std::optional<QString>& recordSignatureB64, int64_t cachedRev, const std::optional<QByteArray>& signerKey);

// ---- Cached picture files ----

// The id with everything outside [A-Za-z0-9_-] made "_": a file name that
// stays inside its folder whatever the id.
QString sanitizedProfileFileStem(const QString& profileId);
// "<stem>_<first 24 hex of SHA-256>.png".
QString profileAvatarCacheFileName(const QString& profileId, const QByteArray& png);
// "cover_cache_<stem>_<updatedAtMs>.png".
QString profileCoverCacheFileName(const QString& profileId, int64_t updatedAtMs);

// ---- Refresh pacing ----

struct _MetaRefreshState {
    int failures = 0;
    int64_t lastOkAtMs = 0;
    int64_t nextAllowedAtMs = 0;
};

inline constexpr int64_t kMetaRefreshOkGapMs = 45'000;
inline constexpr int64_t kMetaRefreshMaxBackoffMs = 600'000;

// After a refresh ended at now: 45 s after a success; 15 s doubling per
// consecutive failure up to 10 minutes.
void applyMetaRefreshOutcome(_MetaRefreshState& state, bool ok, int64_t nowMs);

} // namespace quorvell

namespace quorvell {

// "QUORVELL-PROFILE-META-GET-V1": the signed read of a profile record.
QByteArray keysProfileMetaGetMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
// "QUORVELL-PROFILE-INACTIVITY-HEARTBEAT-V1".
QByteArray keysProfileInactivityHeartbeatMessage(
    const QString& deviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);

} // namespace quorvell

namespace quorvell {

// "QUORVELL-PROFILE-INACTIVITY-SET-V1".
QByteArray keysProfileInactivitySetMessage(
    int64_t months, const QString& deviceId, const QString& nonceB64, const QString& profileId, int64_t tsMs);

} // namespace quorvell
