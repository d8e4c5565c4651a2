#pragma once

// The field-based flag families of the signed server configuration. Each
// record is an immutable value with built-in defaults, built by its static
// fromConfigResponse(document, verified):
//  - not verified, or the block absent or not an object: the defaults record;
//  - otherwise every field is read exactly as the block's signature covers it
//    (boolean: only the literal true; integer: a JSON number truncated, else
//    0; text: as received) and then clamped into the field's range.
// The defaults therefore apply only to a block that is unusable as a whole:
// stripping or retyping a signed value can never bring a default back.

#include "core/diag_log.h"
#include "core/json.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvell {

struct TransportFlags {
    bool enabled = true;
    bool reportEnabled = true;
    bool torEnabled = false;
    int64_t endpointsVersion = 0; // a positive number, else 0

    static const TransportFlags& defaults();
    static TransportFlags fromConfigResponse(const Json& document, bool verified);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const TransportFlags&) const = default;
};

struct ServerAuthFlags {
    int64_t enforceShare = 0; // 0..100
    // Kept only when both are non-empty; otherwise both empty.
    QString relayKid;
    QString relayPubB64;

    static const ServerAuthFlags& defaults();
    static ServerAuthFlags fromConfigResponse(const Json& document, bool verified);
    bool enforceFor(const QString& deviceId) const;
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const ServerAuthFlags&) const = default;
};

struct PrekeyFlags {
    int64_t otkHygieneShare = 0; // 0..100
    int64_t spkRotateShare = 0; // 0..100
    int64_t spkRotateDays = 7; // 1..90
    int64_t legacyWireRejectShare = 0; // 0..100, carried without a reader

    static const PrekeyFlags& defaults();
    static PrekeyFlags fromConfigResponse(const Json& document, bool verified);
    bool otkHygieneFor(const QString& deviceId) const;
    bool spkRotateFor(const QString& deviceId) const;
    // Rule with prefix "prekeys-" + field + "-v1|".
    static bool _inShare(const QString& field, int64_t percentage, const QString& id);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const PrekeyFlags&) const = default;
};

// One-time prekeys to publish: 20 when the remaining count is unknown, 0 when
// 20 or more remain, otherwise 100 minus the remaining count (in 0..100).
int64_t otkTopUpCount(std::optional<int64_t> remaining);

struct StickerFlags {
    int64_t packAccessPercent = 0; // 0..100
    int64_t publicPublishPercent = 0; // 0..100
    bool publicSearchEnabled = false;

    static const StickerFlags& defaults();
    static StickerFlags fromConfigResponse(const Json& document, bool verified);
    bool packAccessFor(const QString& deviceId) const;
    static bool inRollout(int64_t percentage, const QString& id);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const StickerFlags&) const = default;
};

struct MediaFlags {
    int64_t resumableUploadShare = 0; // 0..100

    static const MediaFlags& defaults();
    static MediaFlags fromConfigResponse(const Json& document, bool verified);
    bool resumableUploadFor(const QString& deviceId) const;
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const MediaFlags&) const = default;
};

struct PrivacyFlags {
    int64_t padSendShare = 0; // 0..100

    static const PrivacyFlags& defaults();
    static PrivacyFlags fromConfigResponse(const Json& document, bool verified);
    // Callers pass the profile id.
    bool padAllowedFor(const QString& profileId) const;
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const PrivacyFlags&) const = default;
};

struct DisappearingFlags {
    bool sendEnabled = false;
    int64_t sendShare = 0; // 0..100
    bool expireEnabled = true;
    int64_t minBuild = 0; // 0..100000000
    int64_t customMaxS = 2592000; // 30..31536000

    static const DisappearingFlags& defaults();
    static DisappearingFlags fromConfigResponse(const Json& document, bool verified);
    // Off unless sendEnabled; callers pass the profile id.
    bool sendAllowedFor(const QString& profileId) const;
    static int rolloutBucket(const QString& id);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const DisappearingFlags&) const = default;
};

struct CallFlags {
    bool groupCallsEnabled = true;
    int64_t e2eeCreatePercent = 0; // 0..100
    bool e2eeRequired = false;
    int64_t maxParticipantsE2ee = 20; // 2..50
    int64_t keySwitchDelayMs = 2000; // 500..5000
    bool joinRatchet = false;

    static const CallFlags& defaults();
    static CallFlags fromConfigResponse(const Json& document, bool verified);
    // On for any id while e2eeRequired; otherwise the rollout rule.
    bool e2eeCreateFor(const QString& deviceId) const;
    static int rolloutBucket(const QString& id);
    // A copy with e2eeRequired replaced when given.
    CallFlags copyWith(std::optional<bool> e2eeRequired) const;
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const CallFlags&) const = default;
};

struct MultideviceFlags {
    int64_t ratchetJumpMobile = 0; // 0..25000
    int64_t ratchetJumpDesktop = 0; // 0..25000
    int64_t ephemeralOnlineOnlyPercent = 0; // 0..100
    int64_t companionWarnDays = 0; // 0..365
    int64_t companionUnlinkDays = 0; // 0..365
    int64_t nackV2Percent = 0; // 0..100
    int64_t sendJournalPercent = 0; // 0..100
    int64_t deviceCheckPercent = 0; // 0..100

    static const MultideviceFlags& defaults();
    static MultideviceFlags fromConfigResponse(const Json& document, bool verified);
    bool deviceCheckFor(const QString& deviceId) const;
    bool nackV2For(const QString& deviceId) const;
    bool ephemeralOnlineOnlyFor(const QString& deviceId) const;
    // Bucket and rule with prefix "multidevice-" + field + "-v1|".
    static int rolloutBucket(const QString& field, const QString& id);
    static bool inRollout(const QString& field, int64_t percentage, const QString& id);
    // The live skip jump: the desktop jump clamped into 200..25000 when above
    // 0, otherwise 5000.
    int64_t ratchetJumpFor() const;
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const MultideviceFlags&) const = default;
};

struct HandshakeFlags {
    bool prekeyUntilConfirmedSendEnabled = false;
    int64_t prekeyUntilConfirmedSendPercent = 0; // 0..100

    static const HandshakeFlags& defaults();
    static HandshakeFlags fromConfigResponse(const Json& document, bool verified);
    // Off unless enabled; rule with prefix "prekey-rollout-v1|".
    bool allowsSendFor(const QString& deviceId) const;
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const HandshakeFlags&) const = default;
};

struct Rooms2Flags {
    bool rawBroadcastEnabled = false;
    int64_t bigRoomMembers = 0; // 0..100000
    int64_t bigRoomMinBuild = 0; // 0..1073741824

    static const Rooms2Flags& defaults();
    static Rooms2Flags fromConfigResponse(const Json& document, bool verified);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const Rooms2Flags&) const = default;
};

struct RoomFlags {
    bool senderKeySendEnabled = false;

    static const RoomFlags& defaults();
    static RoomFlags fromConfigResponse(const Json& document, bool verified);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const RoomFlags&) const = default;
};

struct IdentityFlags {
    bool rotationOnStateLossEnabled = false;

    static const IdentityFlags& defaults();
    static IdentityFlags fromConfigResponse(const Json& document, bool verified);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const IdentityFlags&) const = default;
};

struct ReliabilityFlags {
    bool nackReceiptsEnabled = true;
    bool convergenceResendEnabled = true;

    static const ReliabilityFlags& defaults();
    static ReliabilityFlags fromConfigResponse(const Json& document, bool verified);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const ReliabilityFlags&) const = default;
};

struct SupportConfig {
    bool supportEnabled = false;
    QString supportPubB64; // trimmed; X25519 key support requests are sealed to

    static const SupportConfig& defaults();
    static SupportConfig fromConfigResponse(const Json& document, bool verified);
    bool isUsable() const { return supportEnabled && !supportPubB64.isEmpty(); }
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const SupportConfig&) const = default;
};

struct AppUpdateInfo {
    int64_t latestBuild = 0;
    std::optional<QString> updateUrl;

    // Defaults unless verified and the block is an object; then latest_build
    // by the signed integer rule and update_url trimmed (none when empty).
    static AppUpdateInfo fromSignedConfig(const Json& document, bool verified);
    // Lenient reading of an update block from elsewhere: latest_build may
    // also be a decimal text.
    static AppUpdateInfo fromConfigPayload(const Json& block);
    QString toString() const;
    bool operator==(const AppUpdateInfo&) const = default;
};

} // namespace quorvell
