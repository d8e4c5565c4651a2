#include "desktop_root/desktop_activity.h"
#include "desktop_root/desktop_root_controller.h"
#include "desktop_root/desktop_root_seams.h"
#include "desktop_root/desktop_root_state.h"
#include "desktop_root/desktop_view_model.h"

#include "support/test_runtime.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell::test {
namespace {

using RootPhase = DesktopRootState::Phase;

enum class InitOutcome { succeed, fail, failBlank, stall };

class FakeRootController final : public DesktopRootController {
public:
    FakeRootController(RuntimeContext& ctx, InitOutcome outcome, int64_t initMs, QStringList* log)
        : _ctx(ctx)
        , _outcome(outcome)
        , _initMs(initMs)
        , _log(log)
    {
    }
    QCoro::Task<void> init() override
    {
        _log->append(QStringLiteral("init"));
        co_await _ctx.scheduler().sleep(_outcome == InitOutcome::stall ? 3'600'000 : _initMs);
        if (_outcome == InitOutcome::fail) {
            throw std::runtime_error("  the store is locked  ");
        }
        if (_outcome == InitOutcome::failBlank) {
            throw std::runtime_error(" ");
        }
    }
    QCoro::Task<void> dispose() override
    {
        _log->append(QStringLiteral("controller.dispose"));
        co_return;
    }
    bool relayOnline() const override { return false; }
    qint64 inboxCatchUpRemaining() const override { return 0; }
    ChangeHub& changes() override { return _ctx.changes(); }
    void setForeground(bool foreground) override { foregroundCalls << foreground; }
    QCoro::Task<std::optional<QString>> localValueGet(QString) override { co_return std::nullopt; }
    QCoro::Task<void> localValueSet(QString, QString) override { co_return; }

    QList<bool> foregroundCalls;

private:
    RuntimeContext& _ctx;
    InitOutcome _outcome;
    int64_t _initMs;
    QStringList* _log;
};

// Records the order the root reaches its neighbours in.
class RecordingSeams final : public DesktopRootSeams {
public:
    explicit RecordingSeams(QStringList* log)
        : _log(log)
    {
    }
    void writeDiag(const QString& line) override { diag << line; }
    QCoro::Task<void> disposeNotifications() override
    {
        _log->append(QStringLiteral("notifications.dispose"));
        if (teardownMs > 0 && scheduler) {
            co_await scheduler->sleep(teardownMs);
        }
        if (teardownThrows) {
            throw std::runtime_error("notifications stuck");
        }
        co_return;
    }
    void disposeCallManagers() override { _log->append(QStringLiteral("calls.dispose")); }
    void stopHistoryCatchUp() override { _log->append(QStringLiteral("catchup.stop")); }
    void clearBadge() override { _log->append(QStringLiteral("badge.clear")); }
    QCoro::Task<void> detachDrafts() override
    {
        _log->append(QStringLiteral("drafts.detach"));
        co_return;
    }
    void attachDrafts(DesktopRootController&) override { _log->append(QStringLiteral("drafts.attach")); }
    void handleDeepLink(const QString& link) override { links << link; }
    bool anyLockEngaged() const override { return locked; }
    void onLockEngaged() override { _log->append(QStringLiteral("lock.engaged")); }

    QStringList diag;
    QStringList links;
    bool locked = false;
    bool teardownThrows = false;
    int64_t teardownMs = 0;
    Scheduler* scheduler = nullptr;

private:
    QStringList* _log;
};

struct RootFixture {
    explicit RootFixture(std::vector<std::pair<InitOutcome, int64_t>> boots)
        : seams(std::make_shared<RecordingSeams>(&log))
    {
        seams->scheduler = &rt.ctx.scheduler();
        root = std::make_unique<DesktopRootState>(
            rt.ctx,
            [this, boots = std::move(boots)]() -> std::shared_ptr<DesktopRootController> {
                const auto& [outcome, ms] = boots[std::min(made, boots.size() - 1)];
                ++made;
                auto c = std::make_shared<FakeRootController>(rt.ctx, outcome, ms, &log);
                controllers.push_back(c);
                return c;
            },
            seams);
    }
    ~RootFixture()
    {
        root.reset();
        rt.advanceMs(4'000'000); // whatever still sleeps ends
    }
    RootPhase phase() const { return root->phase(); }

    TestRuntime rt;
    QStringList log;
    std::shared_ptr<RecordingSeams> seams;
    std::vector<std::shared_ptr<FakeRootController>> controllers;
    size_t made = 0;
    std::unique_ptr<DesktopRootState> root;
};

TEST(DesktopRootBoot, ABootEndsReadyFailedOrSlowAsItsControllerDoes)
{
    struct Case {
        const char* name;
        InitOutcome outcome;
        int64_t initMs;
        RootPhase at59s;
        RootPhase at61s;
        RootPhase end;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"ready", InitOutcome::succeed, 500, RootPhase::ready, RootPhase::ready, RootPhase::ready, ""},
        {"fails at once", InitOutcome::fail, 500, RootPhase::failed, RootPhase::failed, RootPhase::failed,
            "the store is locked"},
        {"fails blank", InitOutcome::failBlank, 500, RootPhase::failed, RootPhase::failed, RootPhase::failed,
            "std::runtime_error"},
        {"fails after 61 s", InitOutcome::fail, 61'000, RootPhase::booting, RootPhase::slow, RootPhase::failed,
            "the store is locked"},
        {"stalls", InitOutcome::stall, 0, RootPhase::booting, RootPhase::slow, RootPhase::slow, ""},
    };
    for (const Case& c : cases) {
        RootFixture f({{c.outcome, c.initMs}});
        f.root->start();
        f.rt.advanceMs(59'000);
        EXPECT_EQ(f.phase(), c.at59s) << c.name;
        f.rt.advanceMs(1'500);
        EXPECT_EQ(f.phase(), c.at61s) << c.name;
        f.rt.advanceMs(10'000);
        EXPECT_EQ(f.phase(), c.end) << c.name;
        EXPECT_EQ(f.root->bootError().toStdString(), std::string(c.error)) << c.name;
        if (c.end == RootPhase::failed) {
            EXPECT_FALSE(f.root->bootSlow()) << c.name;
            ASSERT_EQ(f.seams->diag.size(), 1) << c.name;
            EXPECT_TRUE(f.seams->diag[0].startsWith(QStringLiteral("boot.failed std::runtime_error: "))) << c.name;
        }
        if (c.end == RootPhase::ready) {
            EXPECT_NE(f.root->viewModel(), nullptr);
            EXPECT_NE(f.root->syncStatus(), nullptr);
        }
    }
}

TEST(DesktopRootBoot, ARestartDuringInitSilencesTheOldBootAndASecondRequestIsDropped)
{
    RootFixture f({{InitOutcome::fail, 5'000}, {InitOutcome::succeed, 100}});
    f.root->start();
    f.rt.advanceMs(1'000);
    f.seams->teardownMs = 50;
    f.root->retryBoot();
    f.rt.advanceMs(20);
    f.root->retryBoot(); // while the teardown runs: dropped
    f.rt.advanceMs(200);
    EXPECT_EQ(f.made, 2u);
    EXPECT_EQ(f.phase(), RootPhase::ready);
    EXPECT_EQ(f.root->bootGeneration(), 2);
    f.rt.advanceMs(10'000); // the first controller's init now fails, too late
    EXPECT_EQ(f.phase(), RootPhase::ready);
    EXPECT_TRUE(f.root->bootError().isEmpty());
    EXPECT_TRUE(f.seams->diag.isEmpty());
    f.rt.advanceMs(60'000);
    EXPECT_FALSE(f.root->bootSlow()) << "no watchdog of the overtaken boot";
}

TEST(DesktopRootBoot, TeardownAndDisposeKeepTheirOrderAndLeaveNoTimer)
{
    RootFixture f({{InitOutcome::succeed, 100}});
    f.root->start();
    f.rt.advanceMs(200);
    ASSERT_EQ(f.phase(), RootPhase::ready);
    f.log.clear();
    f.rt.drive(f.root->restart());
    EXPECT_EQ(f.log.join(QLatin1Char(',')),
        QStringLiteral("notifications.dispose,calls.dispose,catchup.stop,badge.clear,drafts.detach,"
                       "controller.dispose,init,drafts.attach"));
    f.rt.advanceMs(DesktopActivity::kAwakeMs); // the window's own idle timer, not the root's
    f.log.clear();
    f.root->dispose();
    f.root->dispose();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.log.join(QLatin1Char(',')),
        QStringLiteral("notifications.dispose,calls.dispose,badge.clear,catchup.stop,controller.dispose"));
    EXPECT_EQ(f.rt.scheduler->pendingCount(), 0u);
}

TEST(DesktopRootBoot, ATeardownThatThrowsShowsTheFailureWithRetry)
{
    RootFixture f({{InitOutcome::succeed, 100}});
    f.root->start();
    f.rt.advanceMs(200);
    f.seams->teardownThrows = true;
    f.rt.drive(f.root->restart());
    EXPECT_EQ(f.phase(), RootPhase::failed);
    EXPECT_EQ(f.root->bootError(), QStringLiteral("notifications stuck"));
    f.seams->teardownThrows = false;
    f.root->retryBoot();
    f.rt.advanceMs(200);
    EXPECT_EQ(f.phase(), RootPhase::ready);
}

TEST(DesktopRootBoot, LinksWaitForTheBootAndForTheLocks)
{
    RootFixture f({{InitOutcome::succeed, 100}});
    f.root->start();
    f.root->openLink(QStringLiteral("quorvell:early"));
    f.rt.advanceMs(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.seams->links, QStringList{QStringLiteral("quorvell:early")});

    f.seams->locked = true;
    f.root->afterLockChange();
    EXPECT_TRUE(f.log.contains(QStringLiteral("lock.engaged")));
    f.root->openLink(QStringLiteral("quorvell:locked"));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.seams->links.size(), 1);
    f.seams->locked = false;
    f.root->afterLockChange();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.seams->links.last(), QStringLiteral("quorvell:locked"));
}

TEST(DesktopRootBoot, StartedHiddenTheHubWaitsAndTheControllerLearnsItIsInTheBackground)
{
    RootFixture f({{InitOutcome::succeed, 100}});
    f.root->start(true);
    f.rt.advanceMs(200);
    ASSERT_EQ(f.phase(), RootPhase::ready);
    EXPECT_TRUE(f.root->viewModel()->isPaused());
    EXPECT_EQ(f.controllers[0]->foregroundCalls, QList<bool>{false});
    DesktopActivity::of(f.rt.ctx).onShown();
    EXPECT_FALSE(f.root->viewModel()->isPaused());
    EXPECT_EQ(f.controllers[0]->foregroundCalls, (QList<bool>{false, true}));
}

TEST(DesktopRootBoot, HistoryRecordsSelectionsButNotTheStepsItApplies)
{
    RootFixture f({{InitOutcome::succeed, 100}});
    f.root->start();
    f.rt.advanceMs(200);
    auto convo = [](const char* id) {
        Conversation c;
        c.convoId = QString::fromLatin1(id);
        return c;
    };
    f.root->chatsSelection().select(convo("A"));
    f.root->roomsSelection().select(convo("R"));
    f.root->chatsSelection().select(convo("B"));
    ASSERT_EQ(f.root->navHistory().entries().size(), 3u);
    const auto back = f.root->navHistory().back();
    ASSERT_TRUE(back.has_value());
    DesktopSection shown = DesktopSection::chats;
    f.root->applyHistoryEntry(*back, [&](DesktopSection s) { shown = s; });
    EXPECT_EQ(shown, DesktopSection::rooms);
    EXPECT_EQ(f.root->navHistory().entries().size(), 3u) << "applying a step records no visit";
    EXPECT_EQ(f.root->navHistory().index(), 1);
}

} // namespace
} // namespace quorvell::test
