#include "core/change_hub.h"

#include "core/scheduler.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quorvell;

namespace {

// Records every event a hub delivers and on which thread.
struct Listener {
    explicit Listener(ChangeHub& hub)
    {
        QObject::connect(&hub, &ChangeHub::changed, &hub, [this](const QList<Change>& changes) {
            events.push_back(changes);
            threads.push_back(QThread::currentThread());
            if (onEvent) {
                onEvent();
            }
        });
    }
    std::vector<QList<Change>> events;
    std::vector<QThread*> threads;
    std::function<void()> onEvent;
};

// Runs every turn the loop has ready (a queued call may queue another).
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
}

TEST(ChangeHub, ManyAddsInOneTurnGiveOneLaterEvent)
{
    ChangeHub hub;
    Listener seen(hub);
    hub.add(QStringLiteral("local_state"), QStringLiteral("c1"));
    hub.add(QStringLiteral("server_config"));
    hub.add(QStringLiteral("local_state"), QStringLiteral("c1"));
    hub.add(QStringLiteral("local_state"), QStringLiteral("c2"));
    EXPECT_TRUE(seen.events.empty()) << "delivered inside the turn that made the change";
    settle();
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], (QList<Change>{{"local_state", "c1"}, {"server_config", ""}, {"local_state", "c2"}}));

    EXPECT_EQ(seen.events[0][0].topic(), QStringLiteral("local_state:c1"));
    EXPECT_EQ(seen.events[0][1].topic(), QStringLiteral("server_config"));

    // The next turn's changes start afresh.
    hub.add(QStringLiteral("local_state"), QStringLiteral("c1"));
    settle();
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1], (QList<Change>{{"local_state", "c1"}}));
}

// A change that lands after the turn's event was scheduled is still in that
// event, whatever came first; a change without a topic names nothing and
// schedules nothing.
TEST(ChangeHub, EveryNamedChangeOfATurnReachesItsEvent)
{
    ChangeHub hub;
    Listener seen(hub);
    hub.add(QString());
    settle();
    EXPECT_TRUE(seen.events.empty());

    hub.add(QStringLiteral("settings"), QStringLiteral("dark_mode_v1"));
    hub.add(QString(), QStringLiteral("x"));
    hub.add(QStringLiteral("local_state"), QStringLiteral("c1"));
    settle();
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], (QList<Change>{{"settings", "dark_mode_v1"}, {"local_state", "c1"}}));
}

TEST(ChangeHub, ChangesFromAnotherThreadArePostedToTheHubsThread)
{
    ChangeHub hub;
    Listener seen(hub);
    std::thread worker([&hub] {
        for (int i = 0; i < 50; ++i) {
            hub.add(QStringLiteral("local_state"), QStringLiteral("c%1").arg(i % 5));
        }
    });
    worker.join();
    EXPECT_TRUE(seen.events.empty());
    settle();
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].size(), 5);
    EXPECT_EQ(seen.threads[0], QThread::currentThread());
}

TEST(ChangeHub, AddInsideAListenerGivesAnotherEventOnALaterTurn)
{
    ChangeHub hub;
    Listener seen(hub);
    seen.onEvent = [&] {
        if (seen.events.size() == 1) {
            hub.add(QStringLiteral("again"));
            EXPECT_EQ(seen.events.size(), 1u) << "re-entered the listener";
        }
    };
    hub.add(QStringLiteral("first"));
    QCoreApplication::processEvents();
    settle();
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1], (QList<Change>{{"again", ""}}));
}

TEST(ChangeHub, NothingIsDeliveredAfterClose)
{
    ChangeHub hub;
    Listener seen(hub);
    hub.add(QStringLiteral("before")); // its event is already on its way
    EXPECT_FALSE(hub.isClosed());
    hub.close();
    EXPECT_TRUE(hub.isClosed());
    EXPECT_NO_THROW(hub.add(QStringLiteral("after")));
    settle();
    EXPECT_TRUE(seen.events.empty());
}

TEST(DelayedChange, RequestsWithinTheWindowRideOnOneTimer)
{
    ManualScheduler scheduler(0);
    ChangeHub hub;
    Listener seen(hub);
    DelayedChange delayed(scheduler, hub, 2000);

    delayed.request(QStringLiteral("local_state"), QStringLiteral("c1"));
    scheduler.advanceMs(500);
    delayed.request(QStringLiteral("local_state"), QStringLiteral("c2"));
    scheduler.advanceMs(1000);
    delayed.request(QStringLiteral("local_state"), QStringLiteral("c1"));
    EXPECT_TRUE(delayed.isActive());
    scheduler.advanceMs(499);
    settle();
    EXPECT_TRUE(seen.events.empty());
    scheduler.advanceMs(1); // 2 s after the first request
    EXPECT_FALSE(delayed.isActive());
    settle();
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], (QList<Change>{{"local_state", "c1"}, {"local_state", "c2"}}));

    // 2.5 s after the first request: a new window.
    scheduler.advanceMs(500);
    delayed.request(QStringLiteral("local_state"), QStringLiteral("c3"));
    scheduler.advanceMs(1999);
    settle();
    EXPECT_EQ(seen.events.size(), 1u);
    scheduler.advanceMs(1);
    settle();
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1], (QList<Change>{{"local_state", "c3"}}));
}

TEST(DelayedChange, CancelOrACloseDropsTheDelayedEvent)
{
    ManualScheduler scheduler(0);
    ChangeHub hub;
    Listener seen(hub);
    {
        DelayedChange delayed(scheduler, hub, 2000);
        delayed.request(QStringLiteral("x"));
        delayed.cancel();
        EXPECT_FALSE(delayed.isActive());
        scheduler.advanceMs(5000);
        settle();
        EXPECT_TRUE(seen.events.empty());

        delayed.request(QStringLiteral("x"));
        hub.close();
        scheduler.advanceMs(2000);
        settle();
        EXPECT_TRUE(seen.events.empty());
        delayed.request(QStringLiteral("x")); // a timer left behind by the destructor would fire into nothing
    }
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

} // namespace
