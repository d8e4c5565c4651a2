#pragma once

#include <cstdint>
#include <optional>

namespace quorvell {

// What a device fetches from the relay after learning a room's versions.
struct RoomResyncPlan {
    bool forceAuthoritative = false; // apply the relay's state even where it is behind
    bool refreshMemberships = false; // fetch the members (and links when asked), not only the room
    bool shouldRefresh = false;
    bool operator==(const RoomResyncPlan&) const = default;
};

// The plan for a sync hint; none when the hint carries no state version.
std::optional<RoomResyncPlan> planAuthoritativeRoomSyncHintResync(bool holdsSettings, int64_t hintMembershipVersion,
    int64_t hintStateVersion, bool includeInviteLinks, int64_t storedMembershipVersion, int64_t storedStateVersion);

// The same comparison against the relay's own room record: no early exit
// and no invite-link rule.
RoomResyncPlan planRoomReconcileAgainstRelay(bool holdsSettings, int64_t relayMembershipVersion,
    int64_t relayStateVersion, int64_t storedMembershipVersion, int64_t storedStateVersion);

} // namespace quorvell
