#include "inbound/inbound_command.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// What waits for the content key instead of being consumed without effect:
// the own devices' mirrors (their rows are sealed under it) and every edit
// (it reseals the row it rewrites); a peer's mirror is refused anyway, and
// the other commands write nothing sealed.
TEST(InboundCommandKinds, WhichCommandsWaitForTheContentKey)
{
    using K = InboundCommandKind;
    struct Case {
        K kind;
        bool own;
        bool waits;
    };
    const Case cases[] = {
        {K::selfMirrorMsg, true, true},
        {K::selfMirrorRead, true, true},
        {K::selfMirrorMsg, false, false},
        {K::edit, true, true},
        {K::edit, false, true},
        {K::reaction, false, false},
        {K::pinSync, true, false},
        {K::typing, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commandNeedsContentKey(c.kind, c.own), c.waits) << toText(c.kind).toStdString() << " own " << c.own;
    }
}

} // namespace
} // namespace quorvell::test
