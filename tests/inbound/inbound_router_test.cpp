#include "inbound/inbound_router.h"

#include "support/coro_test.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell::test {
namespace {

InboundCommand commandOf(InboundCommandKind kind, const QString& messageId)
{
    InboundCommand c;
    c.kind = kind;
    c.messageId = messageId;
    return c;
}

// A kind without a handler is refused (so its envelope is kept) and
// remembered; its registration asks for the replay once, and from then on
// its commands reach the handler. Kinds with handlers never ask.
TEST(InboundRouter, AKindWithoutAHandlerIsKeptAndItsRegistrationAsksForTheReplay)
{
    InboundRouter router;
    QSignalSpy replay(&router, &InboundRouter::replayWanted);
    QStringList handled;
    router.registerHandler(InboundCommandKind::reaction, [&](InboundCommand c) -> QCoro::Task<void> {
        handled << QStringLiteral("reaction:") + c.messageId;
        co_return;
    });

    EXPECT_FALSE(runTask(router.route(commandOf(InboundCommandKind::edit, QStringLiteral("m1")))));
    EXPECT_FALSE(router.canHandleAll({InboundCommandKind::reaction, InboundCommandKind::pinSync}));
    EXPECT_TRUE(router.canHandleAll({InboundCommandKind::reaction}));
    EXPECT_TRUE(runTask(router.route(commandOf(InboundCommandKind::reaction, QStringLiteral("m2")))));
    EXPECT_EQ(
        router.keptKinds(), (std::set<InboundCommandKind>{InboundCommandKind::edit, InboundCommandKind::pinSync}));
    EXPECT_EQ(replay.count(), 0);

    router.registerHandler(InboundCommandKind::edit, [&](InboundCommand c) -> QCoro::Task<void> {
        handled << QStringLiteral("edit:") + c.messageId;
        co_return;
    });
    ASSERT_EQ(replay.count(), 1);
    EXPECT_EQ(replay.at(0).at(0).value<InboundCommandKind>(), InboundCommandKind::edit);
    EXPECT_TRUE(runTask(router.route(commandOf(InboundCommandKind::edit, QStringLiteral("m1")))));
    EXPECT_EQ(handled, (QStringList{QStringLiteral("reaction:m2"), QStringLiteral("edit:m1")}));
    EXPECT_EQ(router.keptKinds(), (std::set<InboundCommandKind>{InboundCommandKind::pinSync}));

    // A handler that goes leaves its kind kept again.
    router.unregisterHandler(InboundCommandKind::edit);
    EXPECT_FALSE(runTask(router.route(commandOf(InboundCommandKind::edit, QStringLiteral("m3")))));
    EXPECT_EQ(handled.size(), 2);
}

TEST(InboundRouter, WiringMistakesAndHandlerFailuresAreNotHidden)
{
    InboundRouter router;
    const auto ok = [](InboundCommand) -> QCoro::Task<void> { co_return; };
    EXPECT_THROW(router.registerHandler(InboundCommandKind::typing, {}), std::logic_error);
    router.registerHandler(InboundCommandKind::typing, ok);
    EXPECT_THROW(router.registerHandler(InboundCommandKind::typing, ok), std::logic_error);

    // A failing handler fails the delivery: its envelope is kept too.
    router.registerHandler(InboundCommandKind::clearHistory, [](InboundCommand) -> QCoro::Task<void> {
        throw std::runtime_error("store busy");
        co_return;
    });
    EXPECT_THROW(
        runTask(router.route(commandOf(InboundCommandKind::clearHistory, QStringLiteral("m")))), std::runtime_error);
}

// The relay client asks once per kept envelope; an id it never asks for
// does not stay for good.
TEST(InboundRouter, AKeptEnvelopeIsTakenOnceAndTheNotesStayBounded)
{
    InboundRouter router;
    router.noteEnvelopeKept(QStringLiteral("m1"));
    EXPECT_TRUE(router.takeEnvelopeKept(QStringLiteral("m1")));
    EXPECT_FALSE(router.takeEnvelopeKept(QStringLiteral("m1")));
    EXPECT_FALSE(router.takeEnvelopeKept(QStringLiteral("never")));
    router.noteEnvelopeKept(QStringLiteral("old"));
    for (int i = 0; i < 300; ++i) {
        router.noteEnvelopeKept(QStringLiteral("m-%1").arg(i));
    }
    EXPECT_FALSE(router.takeEnvelopeKept(QStringLiteral("old")));
    EXPECT_TRUE(router.takeEnvelopeKept(QStringLiteral("m-299")));
}

} // namespace
} // namespace quorvell::test
