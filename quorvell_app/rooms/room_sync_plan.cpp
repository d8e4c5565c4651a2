#include "rooms/room_sync_plan.h"

#include <algorithm>

namespace quorvell {

namespace {

RoomResyncPlan compareRoomVersions(
    bool holdsSettings, int64_t theirMembership, int64_t theirState, int64_t storedMembership, int64_t storedState)
{
    theirState = std::max<int64_t>(0, theirState);
    storedState = std::max<int64_t>(0, storedState);
    // A membership version below 1 counts as that side's state version.
    if (theirMembership < 1) {
        theirMembership = theirState;
    }
    if (storedMembership < 1) {
        storedMembership = storedState;
    }
    RoomResyncPlan plan;
    plan.refreshMemberships = !holdsSettings || theirMembership != storedMembership;
    plan.shouldRefresh = theirState != storedState || plan.refreshMemberships;
    plan.forceAuthoritative = plan.shouldRefresh && (theirState < storedState || theirMembership < storedMembership);
    return plan;
}

} // namespace

std::optional<RoomResyncPlan> planAuthoritativeRoomSyncHintResync(bool holdsSettings, int64_t hintMembershipVersion,
    int64_t hintStateVersion, bool includeInviteLinks, int64_t storedMembershipVersion, int64_t storedStateVersion)
{
    if (hintStateVersion < 1) {
        return std::nullopt;
    }
    RoomResyncPlan plan = compareRoomVersions(
        holdsSettings, hintMembershipVersion, hintStateVersion, storedMembershipVersion, storedStateVersion);
    if (includeInviteLinks) {
        plan.refreshMemberships = true;
        plan.shouldRefresh = true;
    }
    return plan;
}

RoomResyncPlan planRoomReconcileAgainstRelay(bool holdsSettings, int64_t relayMembershipVersion,
    int64_t relayStateVersion, int64_t storedMembershipVersion, int64_t storedStateVersion)
{
    return compareRoomVersions(
        holdsSettings, relayMembershipVersion, relayStateVersion, storedMembershipVersion, storedStateVersion);
}

} // namespace quorvell
