#include "desktop_root/desktop_selector.h"

#include "core/async.h"
#include "support/test_runtime.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// A query that takes 50 ms of virtual time and answers what `answer` holds.
struct FakeQuery {
    Scheduler* scheduler = nullptr;
    int calls = 0;
    int answer = 0;
    bool fail = false;
    int64_t runMs = 50;

    DesktopSelector<int>::Query query()
    {
        return [this]() -> QCoro::Task<int> {
            ++calls;
            co_await scheduler->sleep(runMs);
            if (fail) {
                throw std::runtime_error("query failed");
            }
            co_return answer;
        };
    }
};

class DesktopSelectorHubTest : public ::testing::Test {
protected:
    DesktopSelectorHubTest()
        : hub(rt.ctx.changes(), rt.ctx.scheduler())
    {
        hub.start();
        q.scheduler = &rt.ctx.scheduler();
    }
    // Queries still sleeping in virtual time end (into selectors that are
    // gone by now) rather than leak with the scheduler.
    ~DesktopSelectorHubTest() override { rt.advanceMs(1000); }
    void change(const QString& what, const QString& id = QString())
    {
        rt.ctx.changes().add(what, id);
        QCoreApplication::processEvents();
    }
    std::shared_ptr<DesktopSelector<int>> selectCounting(
        FakeQuery& fq, QStringList topics = {}, int* notified = nullptr)
    {
        auto s = hub.select<int>(0, fq.query(), {}, std::move(topics));
        if (notified) {
            QObject::connect(s.get(), &DesktopSelectorBase::changed, [notified] { ++*notified; });
        }
        return s;
    }

    TestRuntime rt;
    DesktopSelectorHub hub;
    FakeQuery q;
};

TEST_F(DesktopSelectorHubTest, ABurstOfChangesGivesOnePassAfterTheLast)
{
    auto s = selectCounting(q);
    rt.advanceMs(50); // first query done
    ASSERT_EQ(q.calls, 1);
    const int64_t ticks = hub.ticks();
    for (int i = 0; i < 10; ++i) {
        change(QStringLiteral("conversations"));
        rt.advanceMs(100);
    }
    EXPECT_EQ(hub.ticks(), ticks) << "no pass while changes keep coming closer than 150 ms";
    rt.advanceMs(49);
    EXPECT_EQ(hub.ticks(), ticks);
    rt.advanceMs(1);
    EXPECT_EQ(hub.ticks(), ticks + 1);
    EXPECT_EQ(q.calls, 2);
}

TEST_F(DesktopSelectorHubTest, TheBurstThrottleSpacesPassesFromTheLastOne)
{
    struct Case {
        int64_t sinceLastPassMs;
        int64_t expectedDelayMs;
    };
    for (const Case& c : {Case{300, 700}, Case{2000, 150}}) {
        TestRuntime local;
        DesktopSelectorHub h(local.ctx.changes(), local.ctx.scheduler());
        h.start();
        h.setBurstThrottle(1000);
        local.ctx.changes().add(QStringLiteral("conversations"));
        QCoreApplication::processEvents();
        local.advanceMs(150); // a first pass, stamping the last pass time
        const int64_t afterFirst = h.ticks();
        local.advanceMs(c.sinceLastPassMs);
        local.ctx.changes().add(QStringLiteral("conversations"));
        QCoreApplication::processEvents();
        local.ctx.changes().add(QStringLiteral("conversation"), QStringLiteral("A"));
        QCoreApplication::processEvents(); // rides on the pending pass
        local.advanceMs(c.expectedDelayMs - 1);
        EXPECT_EQ(h.ticks(), afterFirst) << c.sinceLastPassMs;
        local.advanceMs(1);
        EXPECT_EQ(h.ticks(), afterFirst + 1) << c.sinceLastPassMs;
        EXPECT_FALSE(h.hasPendingPass());
    }
}

TEST_F(DesktopSelectorHubTest, ReleasingTheThrottleBringsTheHeldPassForward)
{
    hub.setBurstThrottle(1000);
    change(QStringLiteral("conversations"));
    rt.advanceMs(150);
    const int64_t ticks = hub.ticks();
    change(QStringLiteral("conversations")); // held until 1 s after the last pass
    rt.advanceMs(100);
    hub.setBurstThrottle(std::nullopt);
    rt.advanceMs(149);
    EXPECT_EQ(hub.ticks(), ticks);
    rt.advanceMs(1);
    EXPECT_EQ(hub.ticks(), ticks + 1);
}

TEST_F(DesktopSelectorHubTest, HiddenWindowMakesNoPassAndShowingMakesOneAtOnce)
{
    auto s = selectCounting(q, {QStringLiteral("conversation:")});
    rt.advanceMs(50);
    change(QStringLiteral("conversation"), QStringLiteral("A"));
    hub.setPaused(true); // cancels the pending pass
    rt.advanceMs(1000);
    change(QStringLiteral("conversation"), QStringLiteral("B"));
    rt.advanceMs(1000);
    const int64_t ticks = hub.ticks();
    EXPECT_EQ(q.calls, 1);
    hub.setPaused(false);
    EXPECT_EQ(hub.ticks(), ticks + 1) << "a full pass as soon as the window shows";
    rt.advanceMs(50);
    EXPECT_EQ(q.calls, 2);
    rt.advanceMs(1000);
    EXPECT_EQ(q.calls, 2) << "nothing more was owed";
}

TEST_F(DesktopSelectorHubTest, APassRefreshesOnlyTheSelectorsWhoseTopicsChanged)
{
    FakeQuery a{&rt.ctx.scheduler()}, b{&rt.ctx.scheduler()}, all{&rt.ctx.scheduler()}, list{&rt.ctx.scheduler()};
    auto sa = selectCounting(a, {QStringLiteral("conversation:A")});
    auto sb = selectCounting(b, {QStringLiteral("conversation:B")});
    auto sall = selectCounting(all);
    auto slist = selectCounting(list, {QStringLiteral("conversations")});
    rt.advanceMs(50);
    change(QStringLiteral("conversation"), QStringLiteral("B"));
    rt.advanceMs(200);
    EXPECT_EQ(a.calls, 1) << "untouched by conversation:B";
    EXPECT_EQ(b.calls, 2);
    EXPECT_EQ(all.calls, 2) << "a selector without topics follows every pass";
    EXPECT_EQ(list.calls, 1);
    change(QStringLiteral("conversations"));
    rt.advanceMs(200);
    EXPECT_EQ(list.calls, 2) << "a kind without an id matches the kind";
    EXPECT_EQ(a.calls, 1);
}

TEST_F(DesktopSelectorHubTest, RefreshesDuringAQueryCauseExactlyOneMore)
{
    int notified = 0;
    auto s = selectCounting(q, {}, &notified);
    q.answer = 1;
    detach(s->refresh(), nullptr, "test");
    detach(s->refresh(), nullptr, "test");
    rt.advanceMs(50);
    EXPECT_EQ(q.calls, 2);
    rt.advanceMs(50);
    EXPECT_EQ(q.calls, 2);
    EXPECT_EQ(s->value(), 1);
    EXPECT_EQ(notified, 1) << "the second result had the same value";
}

TEST_F(DesktopSelectorHubTest, TheFirstResultNotifiesEvenWhenEqualToTheInitialValue)
{
    int notified = 0;
    auto s = hub.select<int>(7, q.query(), [](const int& v) { return QString::number(v % 10); }, {});
    QObject::connect(s.get(), &DesktopSelectorBase::changed, [&] { ++notified; });
    q.answer = 7;
    rt.advanceMs(50);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(s->isLoaded());
    q.answer = 17; // same signature: nobody hears it
    QCoro::Task<void> again = s->refresh();
    rt.advanceMs(50);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(s->value(), 7);
}

TEST_F(DesktopSelectorHubTest, AFailingQueryKeepsTheValueAndDropsTheRefreshAskedMeanwhile)
{
    int notified = 0;
    q.answer = 3;
    auto s = selectCounting(q, {}, &notified);
    rt.advanceMs(50);
    ASSERT_EQ(s->value(), 3);
    q.fail = true;
    detach(s->refresh(), nullptr, "test");
    detach(s->refresh(), nullptr, "test");
    rt.advanceMs(200);
    EXPECT_EQ(q.calls, 2);
    EXPECT_EQ(s->value(), 3);
    q.fail = false;
    q.answer = 4;
    detach(s->refresh(), nullptr, "test");
    rt.advanceMs(50);
    EXPECT_EQ(s->value(), 4);
}

TEST_F(DesktopSelectorHubTest, ASelectorDisposedOrDestroyedDuringItsQueryNeverNotifies)
{
    int notified = 0;
    q.answer = 5;
    auto s = selectCounting(q, {}, &notified);
    s->dispose();
    EXPECT_EQ(hub.selectorCount(), 0u);
    rt.advanceMs(50);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(s->value(), 0);

    FakeQuery other{&rt.ctx.scheduler()};
    auto gone = selectCounting(other);
    gone.reset();
    EXPECT_EQ(hub.selectorCount(), 0u);
    rt.advanceMs(50); // the query returns to a selector that no longer exists
}

TEST_F(DesktopSelectorHubTest, RefreshNowIgnoresThePauseAndWaitsForEveryQuery)
{
    auto s = selectCounting(q);
    rt.advanceMs(50);
    hub.setPaused(true);
    q.answer = 9;
    const int64_t ticks = hub.ticks();
    rt.drive(hub.refreshNow());
    EXPECT_EQ(s->value(), 9);
    EXPECT_EQ(hub.ticks(), ticks + 1);
}

TEST_F(DesktopSelectorHubTest, DisposingTheHubDisposesItsSelectorsAndStopsPasses)
{
    auto s = selectCounting(q);
    rt.advanceMs(50);
    change(QStringLiteral("conversations"));
    hub.dispose();
    hub.dispose();
    EXPECT_TRUE(s->isDisposed());
    EXPECT_FALSE(hub.hasPendingPass());
    change(QStringLiteral("conversations"));
    rt.advanceMs(1000);
    EXPECT_EQ(q.calls, 1);
}

} // namespace
} // namespace quorvell::test
