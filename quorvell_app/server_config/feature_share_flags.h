#pragma once

// Feature-share families: the blocks client2, client3, heal1 and calls2 carry
// one rollout percentage ("share") per named feature. Every feature is off
// until a verified block gives it a share; the share is read as signed
// (a JSON number truncated, anything else 0) and then clamped into 0..100.

#include "core/diag_log.h"
#include "core/json.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvell {

enum class Client2Feature {
    voiceLane,
    albumPipeline,
    durableUploads,
    finalizeDetach,
    downloadRaf,
    stablePart,
    quarantineSqlFilter,
    wakeSingleFlight,
    searchFts,
    streamingUpload,
};

enum class Client3Feature { ratchetCas, nackStore, bgReceipts };

enum class Heal1Feature { resumeDrainGate, forceResetLeader, persistedThrottle, resendHeldGate };

enum class Calls2Feature {
    recoveryBackoff,
    negoDropRetry,
    signalPriority,
    resendAfterHeal,
    ringing,
    iceBatch,
    glareClock,
    iosAudioKeep,
    mediaQuality,
    acceptGuard,
    groupNoAutoRejoin,
    groupConnectBackoff,
    groupHoldOn1to1,
    groupPollDuringTalk,
};

struct FeatureInfo {
    const char* name; // member name
    const char* key; // JSON key of its share
};

template <class Feature> struct FeatureShareTraits;

template <> struct FeatureShareTraits<Client2Feature> {
    static constexpr const char* enumName = "Client2Feature";
    static constexpr const char* recordName = "Client2Flags";
    static constexpr const char* block = "client2";
    static constexpr std::array<FeatureInfo, 10> members{{
        {"voiceLane", "voice_lane_share"},
        {"albumPipeline", "album_pipeline_share"},
        {"durableUploads", "durable_uploads_share"},
        {"finalizeDetach", "finalize_detach_share"},
        {"downloadRaf", "download_raf_share"},
        {"stablePart", "stable_part_share"},
        {"quarantineSqlFilter", "quarantine_sql_filter_share"},
        {"wakeSingleFlight", "wake_single_flight_share"},
        {"searchFts", "search_fts_share"},
        {"streamingUpload", "streaming_upload_share"},
    }};
};

template <> struct FeatureShareTraits<Client3Feature> {
    static constexpr const char* enumName = "Client3Feature";
    static constexpr const char* recordName = "Client3Flags";
    static constexpr const char* block = "client3";
    static constexpr std::array<FeatureInfo, 3> members{{
        {"ratchetCas", "ratchet_cas_share"},
        {"nackStore", "nack_store_share"},
        {"bgReceipts", "bg_receipts_share"},
    }};
};

template <> struct FeatureShareTraits<Heal1Feature> {
    static constexpr const char* enumName = "Heal1Feature";
    static constexpr const char* recordName = "Heal1Flags";
    static constexpr const char* block = "heal1";
    static constexpr std::array<FeatureInfo, 4> members{{
        {"resumeDrainGate", "resume_drain_gate_share"},
        {"forceResetLeader", "force_reset_leader_share"},
        {"persistedThrottle", "persisted_throttle_share"},
        {"resendHeldGate", "resend_held_gate_share"},
    }};
};

template <> struct FeatureShareTraits<Calls2Feature> {
    static constexpr const char* enumName = "Calls2Feature";
    static constexpr const char* recordName = "Calls2Flags";
    static constexpr const char* block = "calls2";
    static constexpr std::array<FeatureInfo, 14> members{{
        {"recoveryBackoff", "recovery_backoff_share"},
        {"negoDropRetry", "nego_drop_retry_share"},
        {"signalPriority", "signal_priority_share"},
        {"resendAfterHeal", "resend_after_heal_share"},
        {"ringing", "ringing_share"},
        {"iceBatch", "ice_batch_share"},
        {"glareClock", "glare_clock_share"},
        {"iosAudioKeep", "ios_audio_keep_share"},
        {"mediaQuality", "media_quality_share"},
        {"acceptGuard", "accept_guard_share"},
        {"groupNoAutoRejoin", "group_no_auto_rejoin_share"},
        {"groupConnectBackoff", "group_connect_backoff_share"},
        {"groupHoldOn1to1", "group_hold_on_1to1_share"},
        {"groupPollDuringTalk", "group_poll_during_talk_share"},
    }};
};

template <class Feature> constexpr size_t featureCount()
{
    return FeatureShareTraits<Feature>::members.size();
}

// "Client2Feature.voiceLane".
template <class Feature> QString toText(Feature feature)
{
    using T = FeatureShareTraits<Feature>;
    return QString::fromLatin1(T::enumName) + QLatin1Char('.')
        + QString::fromLatin1(T::members[static_cast<size_t>(feature)].name);
}

// "voice_lane_share".
template <class Feature> const char* featureKey(Feature feature)
{
    return FeatureShareTraits<Feature>::members[static_cast<size_t>(feature)].key;
}

// Immutable map from every feature of the family to its share.
template <class Feature> class FeatureShareFlags {
public:
    static constexpr size_t kCount = featureCount<Feature>();
    using Traits = FeatureShareTraits<Feature>;

    // The all-off record.
    FeatureShareFlags() = default;
    static const FeatureShareFlags& defaults()
    {
        static const FeatureShareFlags kDefaults;
        return kDefaults;
    }
    static FeatureShareFlags fromShares(const std::array<int, kCount>& shares)
    {
        FeatureShareFlags f;
        for (size_t i = 0; i < kCount; ++i) {
            f._shares[i] = clampShare(shares[i]);
        }
        return f;
    }

    // Defaults unless verified and the block is an object; otherwise every
    // feature's share by the signed integer rule, clamped into 0..100.
    static FeatureShareFlags fromConfigResponse(const Json& document, bool verified);

    int shareOf(Feature feature) const { return _shares[static_cast<size_t>(feature)]; }
    // Rollout rule with bucket text "<block>-<key>-v1|" + trimmed id.
    bool enabledFor(Feature feature, const QString& id) const;
    // Key -> share for every feature above 0, in enumeration order.
    DiagFields toLogFields() const;
    QString toString() const;
    size_t hash() const;

    bool operator==(const FeatureShareFlags&) const = default;

private:
    static int clampShare(int64_t v) { return static_cast<int>(v < 0 ? 0 : (v > 100 ? 100 : v)); }
    std::array<int, kCount> _shares{};
};

using Client2Flags = FeatureShareFlags<Client2Feature>;
using Client3Flags = FeatureShareFlags<Client3Feature>;
using Heal1Flags = FeatureShareFlags<Heal1Feature>;
using Calls2Flags = FeatureShareFlags<Calls2Feature>;

extern template class FeatureShareFlags<Client2Feature>;
extern template class FeatureShareFlags<Client3Feature>;
extern template class FeatureShareFlags<Heal1Feature>;
extern template class FeatureShareFlags<Calls2Feature>;

} // namespace quorvell
