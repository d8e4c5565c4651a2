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
#include "core/json_fwd.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvell {

// What every family has, defined once over the family's field table (the
// block's keys, ranges, log names and text form, in flag_families.cpp).
template <class T> struct FlagFamily {
    static const T& defaults();
    static T fromConfigResponse(const Json& document, bool verified);
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;
    bool operator==(const FlagFamily&) const = default;
};

struct TransportFlags : FlagFamily<TransportFlags> {
    bool enabled = true;
    bool reportEnabled = true;
    bool torEnabled = false;
    int64_t endpointsVersion = 0; // a positive number, else 0

    bool operator==(const TransportFlags&) const = default;
};

struct ServerAuthFlags : FlagFamily<ServerAuthFlags> {
    int64_t enforceShare = 0; // 0..100
    // Kept only when both are non-empty; otherwise both empty.
    QString relayKid;
    QString relayPubB64;

    bool enforceFor(const QString& deviceId) const;
    bool operator==(const ServerAuthFlags&) const = default;
};

struct PrekeyFlags : FlagFamily<PrekeyFlags> {
    int64_t otkHygieneShare = 0; // 0..100
    int64_t spkRotateShare = 0; // 0..100
    int64_t spkRotateDays = 7; // 1..90
    int64_t legacyWireRejectShare = 0; // 0..100, carried without a reader

    bool otkHygieneFor(const QString& deviceId) const;
    bool spkRotateFor(const QString& deviceId) const;
    // Rule with prefix "prekeys-" + field + "-v1|".
    static bool _inShare(const QString& field, int64_t percentage, const QString& id);
    bool operator==(const PrekeyFlags&) const = default;
};

// One-time prekeys to publish: 20 when the remaining count is unknown, 0 when
// 20 or more remain, otherwise 100 minus the remaining count (in 0..100).
int64_t otkTopUpCount(std::optional<int64_t> remaining);

struct StickerFlags : FlagFamily<StickerFlags> {
    int64_t packAccessPercent = 0; // 0..100
    int64_t publicPublishPercent = 0; // 0..100
    bool publicSearchEnabled = false;

    bool packAccessFor(const QString& deviceId) const;
    static bool inRollout(int64_t percentage, const QString& id);
    bool operator==(const StickerFlags&) const = default;
};

struct MediaFlags : FlagFamily<MediaFlags> {
    int64_t resumableUploadShare = 0; // 0..100

    bool resumableUploadFor(const QString& deviceId) const;
    bool operator==(const MediaFlags&) const = default;
};

struct PrivacyFlags : FlagFamily<PrivacyFlags> {
    int64_t padSendShare = 0; // 0..100

    // Callers pass the profile id.
    bool padAllowedFor(const QString& profileId) const;
    bool operator==(const PrivacyFlags&) const = default;
};

struct DisappearingFlags : FlagFamily<DisappearingFlags> {
    bool sendEnabled = false;
    int64_t sendShare = 0; // 0..100
    bool expireEnabled = true;
    int64_t minBuild = 0; // 0..100000000
    int64_t customMaxS = 2592000; // 30..31536000

    // Off unless sendEnabled; callers pass the profile id.
    bool sendAllowedFor(const QString& profileId) const;
    static int rolloutBucket(const QString& id);
    bool operator==(const DisappearingFlags&) const = default;
};

struct CallFlags : FlagFamily<CallFlags> {
    bool groupCallsEnabled = true;
    int64_t e2eeCreatePercent = 0; // 0..100
    bool e2eeRequired = false;
    int64_t maxParticipantsE2ee = 20; // 2..50
    int64_t keySwitchDelayMs = 2000; // 500..5000
    bool joinRatchet = false;

    // On for any id while e2eeRequired; otherwise the rollout rule.
    bool e2eeCreateFor(const QString& deviceId) const;
    static int rolloutBucket(const QString& id);
    // A copy with e2eeRequired replaced when given.
    CallFlags copyWith(std::optional<bool> e2eeRequired) const;
    bool operator==(const CallFlags&) const = default;
};

struct MultideviceFlags : FlagFamily<MultideviceFlags> {
    int64_t ratchetJumpMobile = 0; // 0..25000
    int64_t ratchetJumpDesktop = 0; // 0..25000
    int64_t ephemeralOnlineOnlyPercent = 0; // 0..100
    int64_t companionWarnDays = 0; // 0..365
    int64_t companionUnlinkDays = 0; // 0..365
    int64_t nackV2Percent = 0; // 0..100
    int64_t sendJournalPercent = 0; // 0..100
    int64_t deviceCheckPercent = 0; // 0..100

    bool deviceCheckFor(const QString& deviceId) const;
    bool nackV2For(const QString& deviceId) const;
    bool ephemeralOnlineOnlyFor(const QString& deviceId) const;
    // Bucket and rule with prefix "multidevice-" + field + "-v1|".
    static int rolloutBucket(const QString& field, const QString& id);
    static bool inRollout(const QString& field, int64_t percentage, const QString& id);
    // The live skip jump: the desktop jump clamped into 200..25000 when above
    // 0, otherwise 5000.
    int64_t ratchetJumpFor() const;
    bool operator==(const MultideviceFlags&) const = default;
};

struct HandshakeFlags : FlagFamily<HandshakeFlags> {
    bool prekeyUntilConfirmedSendEnabled = false;
    int64_t prekeyUntilConfirmedSendPercent = 0; // 0..100

    // Off unless enabled; rule with prefix "prekey-rollout-v1|".
    bool allowsSendFor(const QString& deviceId) const;
    bool operator==(const HandshakeFlags&) const = default;
};

struct Rooms2Flags : FlagFamily<Rooms2Flags> {
    bool rawBroadcastEnabled = false;
    int64_t bigRoomMembers = 0; // 0..100000
    int64_t bigRoomMinBuild = 0; // 0..1073741824

    bool operator==(const Rooms2Flags&) const = default;
};

struct RoomFlags : FlagFamily<RoomFlags> {
    bool senderKeySendEnabled = false;

    bool operator==(const RoomFlags&) const = default;
};

struct IdentityFlags : FlagFamily<IdentityFlags> {
    bool rotationOnStateLossEnabled = false;

    bool operator==(const IdentityFlags&) const = default;
};

struct ReliabilityFlags : FlagFamily<ReliabilityFlags> {
    bool nackReceiptsEnabled = true;
    bool convergenceResendEnabled = true;

    bool operator==(const ReliabilityFlags&) const = default;
};

struct SupportConfig : FlagFamily<SupportConfig> {
    bool supportEnabled = false;
    QString supportPubB64; // trimmed; X25519 key support requests are sealed to

    bool isUsable() const { return supportEnabled && !supportPubB64.isEmpty(); }
    bool operator==(const SupportConfig&) const = default;
};

extern template struct FlagFamily<TransportFlags>;
extern template struct FlagFamily<ServerAuthFlags>;
extern template struct FlagFamily<PrekeyFlags>;
extern template struct FlagFamily<StickerFlags>;
extern template struct FlagFamily<MediaFlags>;
extern template struct FlagFamily<PrivacyFlags>;
extern template struct FlagFamily<DisappearingFlags>;
extern template struct FlagFamily<CallFlags>;
extern template struct FlagFamily<MultideviceFlags>;
extern template struct FlagFamily<HandshakeFlags>;
extern template struct FlagFamily<Rooms2Flags>;
extern template struct FlagFamily<RoomFlags>;
extern template struct FlagFamily<IdentityFlags>;
extern template struct FlagFamily<ReliabilityFlags>;
extern template struct FlagFamily<SupportConfig>;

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
