#pragma once

// The pure rules of the inbound application frame that every decrypted
// payload passes: the stored form of a device's capabilities, provisional
// per-device conversations, the spacing of profile lookups and device-list
// refreshes, and whether a re-verified device may move to another profile.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace quorvell {

inline constexpr int64_t kProfileReverifySpacingMs = 300'000;
inline constexpr int64_t kProfileLookupTimeoutMs = 6'000;
inline constexpr int64_t kProfileReverifyTimeoutMs = 8'000;
inline constexpr int64_t kPeerDevicesFreshMs = 600'000;
inline constexpr int64_t kPeerDeviceRefreshSpacingMs = 30'000;
inline constexpr char kProvisionalConvoPrefix[] = "dev:";

// The "caps" column of "device_caps": distinct, sorted, joined with ",".
QString deviceCapsText(const QStringList& caps);

// "dev:" + device: the conversation of a device whose profile is unknown.
QString provisionalConvoId(const QString& deviceId);
// The provisional conversation is folded into the profile's unless they are
// the same id.
bool needsProvisionalMerge(const QString& deviceId, const QString& profileId);

// A device with a cached owner is re-verified at most every 5 minutes
// (lastLookupAtMs 0: never).
bool isProfileReverifyDue(int64_t nowMs, int64_t lastLookupAtMs);

class SilenceRecoveryPlanner {
public:
    // False for blank ids, rooms, provisional and demo conversations.
    static bool isEligibleConvoId(QStringView convoId);
};

// Whether inbound traffic from a peer starts a device-list refresh: not
// while the list is fresh (10 min since the last good refresh) or a refresh
// started in the last 30 s. Times 0: never.
struct InboundStaleRefresh {
    bool refresh = false;
    int64_t lastOkAgeMs = -1; // for "inbound_stale_refresh"; -1 when never refreshed
};
InboundStaleRefresh decideInboundStaleRefresh(int64_t nowMs, int64_t lastOkAtMs, int64_t lastTryAtMs);

// Whether a message from a device missing from the peer's stored list
// refreshes that list (spaced 30 s per peer).
bool shouldRefreshOnNewSenderDevice(bool backgroundMode, const QString& peerProfileId, const QString& deviceId,
    const QStringList& storedDeviceIds, int64_t nowMs, int64_t lastRefreshAtMs);

// What a re-verification may do with a device's owner.
enum class DeviceRemapAction {
    none, // no answer from the key server
    confirm, // same owner: store the mapping again
    remap, // move the old profile's data to the new id and map the device to it
    // The old owner has verified devices (or that could not be checked): the
    // key server's word alone never moves a verified identity. The mapping
    // and the data stay; the handler raises "rebind_skipped_verified".
    keepVerified,
};
DeviceRemapAction decideDeviceRemap(
    const QString& cachedProfileId, const QString& freshProfileId, std::optional<bool> cachedProfileHasVerifiedDevice);

} // namespace quorvell
