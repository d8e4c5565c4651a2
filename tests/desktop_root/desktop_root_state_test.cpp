#include "desktop_root/desktop_activity.h"
#include "desktop_root/desktop_nav_history.h"
#include "desktop_root/desktop_sync_status.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Phase = DesktopSyncPhase;

// A script of relay ups and downs at virtual times, and the phases expected
// at later times.
struct SyncCase {
    const char* name;
    bool startOnline;
    std::vector<std::pair<int64_t, bool>> events; // at ms: relay up?
    std::vector<std::pair<int64_t, Phase>> checks; // at ms: phase
};

TEST(DesktopSyncStatus, PhasesFollowTheRelayCalmly)
{
    const std::vector<SyncCase> cases = {
        {"start online settles", true, {}, {{0, Phase::syncing}, {2999, Phase::syncing}, {3000, Phase::online}}},
        {"start offline waits, then settles 3 s after the connection", false, {{5000, true}},
            {{0, Phase::connecting}, {4999, Phase::connecting}, {5000, Phase::syncing}, {8000, Phase::online}}},
        {"a 1 s drop while online shows nothing", true, {{4000, false}, {5000, true}},
            {{4500, Phase::online}, {5400, Phase::online}, {40000, Phase::online}}},
        {"a 1 s drop while syncing settles 3 s after the reconnection", true, {{1000, false}, {2000, true}},
            {{3500, Phase::syncing}, {4999, Phase::syncing}, {5000, Phase::online}}},
        {"a 10 s drop shows reconnecting, never offline", true, {{4000, false}, {14000, true}},
            {{5499, Phase::online}, {5500, Phase::reconnecting}, {14000, Phase::syncing}, {17000, Phase::online}}},
        {"a 30 s drop shows offline 26.5 s after it", true, {{4000, false}},
            {{30499, Phase::reconnecting}, {30500, Phase::offline}}},
        {"a drop before the first connection shows connecting; after it, reconnecting", false,
            {{1000, false}, {2000, true}, {2500, false}},
            {{1000, Phase::connecting}, {2000, Phase::syncing}, {3999, Phase::syncing}, {4000, Phase::reconnecting}}},
    };
    for (const SyncCase& c : cases) {
        TestRuntime rt;
        DesktopSyncStatusController sync(rt.ctx.scheduler(), c.startOnline);
        int64_t now = 0;
        auto events = c.events;
        auto checks = c.checks;
        size_t e = 0;
        for (const auto& [at, phase] : checks) {
            while (e < events.size() && events[e].first <= at) {
                rt.advanceMs(events[e].first - now);
                now = events[e].first;
                sync.onRelayConnection(events[e].second);
                ++e;
            }
            rt.advanceMs(at - now);
            now = at;
            EXPECT_EQ(
                desktopSyncPhaseName(sync.status().phase).toStdString(), desktopSyncPhaseName(phase).toStdString())
                << c.name << " at " << at << " ms";
        }
        sync.dispose();
    }
}

TEST(DesktopSyncStatus, EachPhaseChangeIsANewValueAndDisposeStopsTheTimers)
{
    TestRuntime rt;
    DesktopSyncStatusController sync(rt.ctx.scheduler(), true);
    const DesktopSyncStatus first = sync.status();
    EXPECT_EQ(first.toString(),
        QStringLiteral("DesktopSyncStatus(phase: DesktopSyncPhase.syncing, changedAtMs: %1)").arg(rt.nowMs()));
    int heard = 0;
    QObject::connect(&sync, &DesktopSyncStatusController::statusChanged, [&] { ++heard; });
    rt.advanceMs(3000);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(sync.connection(), ChromeConnection::connected);
    sync.onRelayConnection(false);
    sync.dispose();
    rt.advanceMs(60'000);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(rt.scheduler->pendingCount(), 0u);
}

DesktopNavEntry entry(const char* id, DesktopSection section = DesktopSection::chats)
{
    DesktopNavEntry e;
    e.section = section;
    e.conversation.convoId = QString::fromLatin1(id);
    return e;
}

QString ids(const DesktopNavHistory& h)
{
    QStringList out;
    for (const DesktopNavEntry& e : h.entries()) {
        out << e.conversation.convoId;
    }
    return out.join(QLatin1Char(',')) + QStringLiteral(" @") + QString::number(h.index());
}

TEST(DesktopNavHistory, VisitsBackForwardAndTheirLimits)
{
    DesktopNavHistory h;
    int heard = 0;
    QObject::connect(&h, &DesktopNavHistory::changed, [&] { ++heard; });
    h.clear();
    EXPECT_EQ(heard, 0) << "clearing an empty history";
    h.visit(entry("A"));
    EXPECT_FALSE(h.back().has_value());
    EXPECT_FALSE(h.forward().has_value());
    h.visit(entry("A"));
    EXPECT_EQ(heard, 1) << "the same place again is quiet";
    h.visit(entry("A", DesktopSection::rooms));
    EXPECT_EQ(h.entries().size(), 2u) << "another section is another place";

    for (int i = 0; i < 35; ++i) {
        h.visit(entry(QByteArray::number(i).constData()));
    }
    EXPECT_EQ(h.entries().size(), 30u);
    int steps = 0;
    while (h.back()) {
        ++steps;
    }
    EXPECT_EQ(steps, 29);
    EXPECT_EQ(h.current()->conversation.convoId, QStringLiteral("5"));

    DesktopNavHistory g;
    for (const char* id : {"A", "B", "C", "D"}) {
        g.visit(entry(id));
    }
    g.back();
    g.back();
    g.visit(entry("E"));
    EXPECT_EQ(ids(g), QStringLiteral("A,B,E @2")) << "a new visit drops what was ahead";
}

TEST(DesktopNavHistory, ForgetKeepsTheCursorOnWhatWasShown)
{
    struct Case {
        std::vector<const char*> visits;
        int backs;
        const char* forget;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"A", "B", "C"}, 0, "C", "A,B @1"},
        {{"A", "B", "C"}, 0, "B", "A,C @1"},
        {{"A", "C", "B", "C"}, 0, "B", "A,C,C @1"}, // the first entry of the shown conversation
        {{"A", "B", "C"}, 2, "B", "A,C @0"},
        {{"A"}, 0, "A", " @-1"},
        {{"A", "B"}, 0, "Z", "A,B @1"},
        {{"A", "B"}, 0, "  ", "A,B @1"},
    };
    for (const Case& c : cases) {
        DesktopNavHistory h;
        for (const char* id : c.visits) {
            h.visit(entry(id));
        }
        for (int i = 0; i < c.backs; ++i) {
            h.back();
        }
        h.forget(QString::fromLatin1(c.forget));
        EXPECT_EQ(ids(h), QString::fromLatin1(c.expected)) << c.forget;
    }
}

TEST(RailSnapshot, CountsPinsAndSignature)
{
    auto convo = [](const char* id, bool room, int64_t unread) {
        Conversation c;
        c.convoId = QString::fromLatin1(id);
        if (!room) {
            c.peerProfileId = QStringLiteral("p-") + c.convoId;
        }
        c.unreadCount = unread;
        return c;
    };
    std::vector<Conversation> list = {convo("a", false, 5), convo("b", false, 0), convo("r", true, 2),
        convo("archived", false, 3), convo("personal", false, 4)};
    list[3].archivedAtMs = 1;
    list[1].pinnedAtMs = 10;
    list[1].title = QStringLiteral("Bo %1");
    list[2].pinnedAtMs = 11;
    RailSnapshot rail = railSnapshotOf(list, {QStringLiteral("personal")});
    EXPECT_EQ(rail.chatsUnread, 1) << "five unread messages count one chat";
    EXPECT_EQ(rail.roomsUnread, 1);
    rail.nickname = QStringLiteral("Me %2");
    EXPECT_EQ(rail.signature(), QStringLiteral("1/1/Me %2///0/false|b:0:Bo %1:false|r:2:\u2014:true"));
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST(DesktopActivity, DecorationsPauseTenSecondsAfterTheLastActivityOrOnBlur)
{
    TestRuntime rt;
    DesktopActivity& activity = DesktopActivity::of(rt.ctx);
    QList<bool> heard;
    QObject::connect(&activity, &DesktopActivity::motionAllowedChanged, [&](bool on) { heard << on; });
    activity.poke();
    rt.advanceMs(9'000);
    activity.poke();
    rt.advanceMs(100);
    activity.poke(); // within 249 ms of the last: keeps the running timer
    rt.advanceMs(900);
    EXPECT_TRUE(activity.motionAllowed());
    rt.advanceMs(9'000);
    EXPECT_FALSE(activity.motionAllowed()) << "10 s after the poke that restarted the timer";
    activity.poke(); // the next key press
    EXPECT_TRUE(activity.motionAllowed());
    activity.onBlurred();
    EXPECT_FALSE(activity.motionAllowed());
    activity.onFocused();
    EXPECT_TRUE(activity.motionAllowed());
    EXPECT_EQ(heard, (QList<bool>{false, true, false, true}));
}

} // namespace
} // namespace quorvell::test
