#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "support/coro_test.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

class AppControllerTest : public RuntimeTest {
protected:
    void SetUp() override { installPrefs(); }
    // A refused key-server address: the network phase of these controllers
    // waits on no server and starts no name lookup.
    std::unique_ptr<AppController> make()
    {
        auto c = std::make_unique<AppController>(ctx);
        Peer::setUnreachableServers(*c);
        return c;
    }
};

TEST_F(AppControllerTest, InitLocalPhaseOpensTheStoreAndListsEveryPhase)
{
    auto c = make();
    EXPECT_EQ(c->startupTrace(), QStringLiteral("—"));
    drive(c->init());

    ASSERT_NE(c->db(), nullptr);
    ASSERT_TRUE(c->deviceId().has_value());
    EXPECT_EQ(prefs->getString(QStringLiteral("device_id")), c->deviceId());
    EXPECT_TRUE(prefs->getBool(QStringLiteral("install_sentinel_v1")).value_or(false));
    EXPECT_TRUE(keychain->value(QString::fromLatin1(SecureSecrets::kDbPassphraseKey)).has_value());
    EXPECT_EQ(drive(c->db()->kv().localKvGet(QStringLiteral("own_device_id_v1"))), c->deviceId());
    EXPECT_EQ(c->authFlowState(), AuthFlowState::unauthenticated); // no profile yet
    EXPECT_FALSE(c->stateLossReasonThisLaunch().has_value());

    const QStringList expected = {QStringLiteral("prefs"), QStringLiteral("security"), QStringLiteral("transport"),
        QStringLiteral("media_rebase"), QStringLiteral("profile_icon"), QStringLiteral("support_badge"),
        QStringLiteral("secrets_presence"), QStringLiteral("db_migration"), QStringLiteral("db_open_call"),
        QStringLiteral("db_open"), QStringLiteral("content_crypto"), QStringLiteral("own_devices"),
        QStringLiteral("sticker_catalog"), QStringLiteral("chat_folders"), QStringLiteral("backup_import"),
        QStringLiteral("demo_purge"), QStringLiteral("transport")};
    EXPECT_EQ(c->startupPhases(), expected);
    EXPECT_EQ(countLog(QStringLiteral("event=startup.db_open_call")), 1);
    EXPECT_EQ(countLog(QStringLiteral("event=identity.device_id_minted")), 1);
    // Nothing took 20 ms of (virtual) time: the trace has only its total.
    EXPECT_TRUE(c->startupTrace().startsWith(QStringLiteral("ИТОГО="))) << c->startupTrace().toStdString();
    drive(c->dispose());
}

TEST_F(AppControllerTest, SlowPhasesEnterTheTraceBeforeTheTotal)
{
    // Every keychain answer takes 30 ms: the phases that read the keychain
    // become slow, the others stay out of the trace.
    keychain->setLatency(scheduler.get(), 30);
    auto c = make();
    drive(c->init());
    const QStringList parts = c->startupTrace().split(QStringLiteral(", "));
    ASSERT_GE(parts.size(), 2);
    EXPECT_TRUE(parts.last().startsWith(QStringLiteral("ИТОГО="))) << c->startupTrace().toStdString();
    EXPECT_TRUE(c->startupTrace().contains(QStringLiteral("db_open_call="))) << c->startupTrace().toStdString();
    EXPECT_FALSE(c->startupTrace().contains(QStringLiteral("prefs="))) << c->startupTrace().toStdString();
    drive(c->dispose());
}

TEST_F(AppControllerTest, StoredDeviceIdIsKeptAsWrittenAndABlankOneIsReplaced)
{
    prefs->setString(QStringLiteral("device_id"), QStringLiteral("  dev-1  "));
    auto c = make();
    drive(c->init());
    EXPECT_EQ(prefs->getString(QStringLiteral("device_id")), QStringLiteral("  dev-1  "));
    EXPECT_EQ(countLog(QStringLiteral("device_id_minted")), 0);
    drive(c->dispose());

    TestRuntime other;
    other.installPrefs().setString(QStringLiteral("device_id"), QStringLiteral("   "));
    auto d = std::make_unique<AppController>(other.ctx);
    other.drive(d->init());
    EXPECT_FALSE(d->deviceId()->trimmed().isEmpty());
    EXPECT_EQ(other.countLog(QStringLiteral("event=identity.device_id_minted")), 1);
    other.drive(d->dispose());
}

TEST_F(AppControllerTest, TestIdentityIsScrubbed)
{
    prefs->setString(QStringLiteral("profile_id"), QStringLiteral("desktop-test-id"));
    prefs->setString(QStringLiteral("keys_published_v1:a"), QStringLiteral("1"));
    prefs->setString(QStringLiteral("server_binding_v1"), QStringLiteral("keys=x;relay=y"));
    prefs->setInt(QStringLiteral("relay_next_seq"), 7);
    auto c = make();
    drive(c->init());
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("profile_id")));
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("keys_published_v1:a")));
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("server_binding_v1")));
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("relay_next_seq")));
    EXPECT_TRUE(prefs->getBool(QStringLiteral("desktop_auth_required_after_logout_v1")).value_or(false));
    EXPECT_EQ(c->profileId(), QStringLiteral("unknown"));
    drive(c->dispose());
}

TEST_F(AppControllerTest, AStoreStampedByAnotherIdentityWinsOverAFreshlyMintedId)
{
    // The preferences were lost, the store was kept: its device id comes back.
    {
        auto first = make();
        drive(first->init());
        drive(first->dispose());
    }
    const QString original = *prefs->getString(QStringLiteral("device_id"));
    prefs->remove(QStringLiteral("device_id"));
    auto c = make();
    drive(c->init());
    EXPECT_EQ(c->deviceId(), original);
    EXPECT_EQ(prefs->getString(QStringLiteral("device_id")), original);
    EXPECT_EQ(countLog(QStringLiteral("event=identity.device_id_restored_from_db")), 1);
    drive(c->dispose());
}

// The controller speaks on the runtime's one hub, every change named: a
// setter raises its settings keys, the store's local-state change keeps its
// conversation id and moves that conversation's preview epoch in the same
// event; a disposed controller no longer listens.
TEST_F(AppControllerTest, ChangesAreNamedAndNoneFollowDispose)
{
    auto c = make();
    drive(c->init());
    drainEvents();
    EXPECT_EQ(&c->changes(), &ctx.changes());
    std::vector<QList<Change>> events;
    QObject scope;
    QObject::connect(
        &ctx.changes(), &ChangeHub::changed, &scope, [&](const QList<Change>& changes) { events.push_back(changes); });
    // The setter finishes without waiting: started, not driven, so this
    // stays one turn.
    auto setting = startTask(c->setChatWallpaperConduct(!c->settings().chatWallpaperConduct));
    ASSERT_TRUE(setting.done());
    AppDb::noteLocalStateChanged(ctx, QStringLiteral("c1"));
    EXPECT_TRUE(events.empty()) << "delivered inside the turn";
    drainEvents();
    // The start-up work still running may add changes of its own: the two
    // made in this turn are in the first event after it.
    ASSERT_FALSE(events.empty());
    const QList<Change> first = events.front();
    EXPECT_TRUE(first.contains(Change{QStringLiteral("settings"), QStringLiteral("chat_wallpaper_conduct_v1")}));
    EXPECT_TRUE(first.contains(Change{QStringLiteral("local_state"), QStringLiteral("c1")}));
    EXPECT_EQ(c->convoPreviewEpoch(QStringLiteral("c1")), 1);

    drive(c->dispose());
    drainEvents();
    events.clear();
    AppDb::noteLocalStateChanged(ctx, QStringLiteral("c1"));
    drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (QList<Change>{{QStringLiteral("local_state"), QStringLiteral("c1")}}));
    EXPECT_EQ(c->convoPreviewEpoch(QStringLiteral("c1")), 1) << "a disposed controller still listening";
    EXPECT_FALSE(ctx.changes().isClosed()) << "the runtime's hub outlives a controller";
}

TEST_F(AppControllerTest, TheNewestControllerOfARuntimeTakesTheStoreHook)
{
    auto first = make();
    AppDb::noteLocalStateChanged(ctx, QStringLiteral("c1"));
    drainEvents();
    EXPECT_EQ(first->convoPreviewEpoch(QStringLiteral("c1")), 1);

    auto second = make();
    AppDb::noteLocalStateChanged(ctx, QStringLiteral(" c1 "));
    drainEvents();
    EXPECT_EQ(first->convoPreviewEpoch(QStringLiteral("c1")), 1);
    EXPECT_EQ(second->convoPreviewEpoch(QStringLiteral("c1")), 1);
}

TEST_F(AppControllerTest, TwoControllersInOneProcessShareNothing)
{
    TestRuntime other;
    other.installPrefs();
    auto a = make();
    auto b = std::make_unique<AppController>(other.ctx);
    drive(a->init());
    other.drive(b->init());
    EXPECT_NE(a->deviceId(), b->deviceId());
    EXPECT_NE(dbPath(), other.dbPath());

    drainEvents(); // b's own start-up change
    QSignalSpy spyB(&b->changes(), &ChangeHub::changed);
    drive(a->setDarkMode(false));
    AppDb::noteLocalStateChanged(ctx, QStringLiteral("c1"));
    drainEvents();
    EXPECT_EQ(spyB.count(), 0);
    EXPECT_EQ(b->convoPreviewEpoch(QStringLiteral("c1")), 0);
    EXPECT_TRUE(b->settings().darkMode);

    // Disposing one leaves the other running.
    drive(a->dispose());
    other.drive(b->localValueSet(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(other.drive(b->localValueGet(QStringLiteral("k"))), QStringLiteral("v"));
    other.drive(b->dispose());
}

TEST_F(AppControllerTest, DisposeWithoutInitCompletes)
{
    auto c = make();
    QSignalSpy closed(c.get(), &AppController::streamsClosed);
    drive(c->dispose());
    EXPECT_EQ(closed.count(), 1);
    drive(c->dispose()); // a second call does nothing
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(AppControllerTest, DisposeClosesEverythingAndLeavesNoThreadBehind)
{
    // The transport library's two workers and Qt's D-Bus connection (under
    // the reachability service) are made once per process and kept: a first
    // controller brings them up, so only what a controller itself starts is
    // counted.
    {
        auto warmUp = make();
        drive(warmUp->init());
        drive(warmUp->dispose());
    }
    drainEvents();
    const int threadsBefore = threadCount();
    auto relay = std::make_shared<RecordingRelay::Counters>();
    {
        auto c = make();
        drive(c->init());
        Peer::installRelay(*c, std::make_unique<RecordingRelay>(relay));
        Peer::startRunningSystem(*c);
        AppDb* db = c->db();
        drive(c->dispose());
        EXPECT_EQ(relay->closes, 1);
        EXPECT_TRUE(drive(db->probeClosed()));
        EXPECT_FALSE(Peer::connectivity(*c).heartbeatTimer().isActive());
        EXPECT_FALSE(Peer::connectivity(*c).serviceWatchdogTimer().isActive());
        EXPECT_EQ(Peer::connectivity(*c).pumpTimer().periodMs(), 0);
    }
    drainEvents();
    EXPECT_TRUE(spinUntil([&] { return threadCount() <= threadsBefore; })) << threadCount() << " > " << threadsBefore;
}

TEST_F(AppControllerTest, DisposeRunsEveryStepAndReportsTheFirstFailureAtTheEnd)
{
    auto relay = std::make_shared<RecordingRelay::Counters>();
    relay->failClose = true;
    auto c = make();
    drive(c->init());
    Peer::installRelay(*c, std::make_unique<RecordingRelay>(relay));
    AppDb* db = c->db();
    QSignalSpy closed(c.get(), &AppController::streamsClosed);
    EXPECT_THROW(
        {
            try {
                drive(c->dispose());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "relay close failed");
                throw;
            }
        },
        std::runtime_error);
    // The steps after the failing close still ran.
    EXPECT_TRUE(drive(db->probeClosed()));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.dispose_failed step=relay_close")), 1);
}

} // namespace
} // namespace quorvell::test
