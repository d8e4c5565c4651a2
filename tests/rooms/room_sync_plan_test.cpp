#include "rooms/room_sync_plan.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

TEST(RoomSyncPlan, HintsAgainstTheStoredVersions)
{
    struct Case {
        const char* name;
        bool holds;
        int64_t hintMembership, hintState;
        bool links;
        int64_t storedMembership, storedState;
        std::optional<RoomResyncPlan> plan; // {force, members, refresh}
    };
    using P = RoomResyncPlan;
    const std::vector<Case> cases = {
        {"no state version: no plan", true, 5, 0, false, 5, 5, std::nullopt},
        {"same versions: nothing", true, 5, 7, false, 5, 7, P{false, false, false}},
        {"same versions, links asked", true, 5, 7, true, 5, 7, P{false, true, true}},
        {"state ahead: the room record", true, 5, 8, false, 5, 7, P{false, false, true}},
        {"members ahead", true, 6, 7, false, 5, 7, P{false, true, true}},
        {"members behind: forced", true, 4, 7, false, 5, 7, P{true, true, true}},
        {"state alone behind: forced reconcile", true, 5, 6, false, 5, 7, P{true, false, true}},
        {"room not held", false, 0, 1, false, 0, 0, P{false, true, true}},
        {"membership 0 reads as the state version", true, 0, 7, false, 7, 7, P{false, false, false}},
        {"negative stored state counts as 0", true, 0, 1, false, 0, -4, P{false, true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(planAuthoritativeRoomSyncHintResync(
                      c.holds, c.hintMembership, c.hintState, c.links, c.storedMembership, c.storedState),
            c.plan)
            << c.name;
    }
    EXPECT_EQ(planRoomReconcileAgainstRelay(true, 0, 0, 3, 3), (RoomResyncPlan{true, true, true}))
        << "the relay's record has no early exit";
}

} // namespace
} // namespace quorvell::test
