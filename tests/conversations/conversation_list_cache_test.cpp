#include "conversations/conversation_list_cache.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

class ConversationListCacheTest : public ::testing::Test {
protected:
    ConversationListCacheTest()
    {
        QObject::connect(&hub, &ChangeHub::changed, &hub, [this](const QList<Change>& changes) {
            events.push_back(changes);
            cache.onChanges(changes);
        });
    }
    // Delivers what the hub holds (a queued call may queue another).
    void settle()
    {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
        }
    }
    void changed(const char* id)
    {
        hub.add(QStringLiteral("local_state"), QString::fromLatin1(id));
        settle();
    }

    ManualScheduler scheduler{1'000'000};
    ChangeHub hub;
    int drops = 0;
    std::vector<QList<Change>> events;
    ConversationListCache cache{scheduler, hub, [this] { ++drops; }};
};

// The first change drops the list at once; changes within 100 ms of a drop
// wait for one delayed drop at the window's end, which tells the interface
// ("conversations"); without a cached list nothing is dropped or raised.
TEST_F(ConversationListCacheTest, ChangesDropTheListAtMostOncePerWindow)
{
    changed("c0");
    EXPECT_EQ(drops, 0) << "nothing cached";

    cache.noteCached();
    EXPECT_TRUE(cache.isCached());
    EXPECT_EQ(cache.cachedAtMs(), 1'000'000);
    changed("c1");
    EXPECT_EQ(drops, 1);
    EXPECT_FALSE(cache.isCached());

    cache.noteCached();
    scheduler.advanceMs(40);
    changed("c2");
    scheduler.advanceMs(20);
    changed("c3");
    EXPECT_EQ(drops, 1);
    EXPECT_TRUE(cache.dropPending());
    scheduler.advanceMs(39);
    EXPECT_EQ(drops, 1);
    scheduler.advanceMs(1); // 100 ms after the first drop
    EXPECT_EQ(drops, 2);
    events.clear();
    settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (QList<Change>{{QStringLiteral("conversations"), QString()}}));

    // Its own change came back alone: the list rebuilt since is kept.
    cache.noteCached();
    EXPECT_TRUE(cache.isCached());
}

// A change that lands in the same turn as the delayed drop's own change is
// not swallowed with it: the list built in between is dropped again.
TEST_F(ConversationListCacheTest, AChangeRidingOnTheOwnChangeStillDrops)
{
    cache.noteCached();
    changed("c1");
    cache.noteCached();
    scheduler.advanceMs(10);
    changed("c2");
    scheduler.advanceMs(90); // the delayed drop raises its change
    EXPECT_EQ(drops, 2);
    cache.noteCached(); // rebuilt before the event is delivered
    scheduler.advanceMs(200);
    hub.add(QStringLiteral("local_state"), QStringLiteral("c3"));
    settle();
    EXPECT_EQ(drops, 3);
    EXPECT_FALSE(cache.isCached());
}

TEST_F(ConversationListCacheTest, CancelDropsTheDelayedDropAndItsChange)
{
    cache.noteCached();
    changed("c1");
    cache.noteCached();
    changed("c2");
    ASSERT_TRUE(cache.dropPending());
    cache.cancel();
    EXPECT_FALSE(cache.dropPending());
    scheduler.advanceMs(1'000);
    settle();
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

} // namespace
} // namespace quorvell::test
