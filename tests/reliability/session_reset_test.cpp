#include "reliability_fixture.h"

#include "storage/app_db_kv.h"

namespace quorvell::test {
namespace {

const QString kAliceDev = QStringLiteral("dev-alice-1"); // sorts before this device: it waits
const QString kZedDev = QStringLiteral("dev-zed-1"); // sorts after: this device pings at once

class SessionResetTest : public ReliabilityTest {
protected:
    SessionResetTest()
    {
        host.owners.insert(kAliceDev, kAlice);
        host.owners.insert(kZedDev, QStringLiteral("prof-zed-000001"));
    }
    // The reset pings queued for a device, oldest first.
    QStringList pingsTo(const QString& device, const char* prefix = "session-reset:")
    {
        const QString correlation = QString::fromLatin1(prefix) + device;
        return drive(store->runInTransaction([correlation](AppDb::Txn& txn) {
            auto st = txn.db().prepare("SELECT msg_id FROM outbox WHERE correlation_id = ? "
                                       "AND transport_meta_json = '{\"kind\":\"session_heal_v1\"}' "
                                       "ORDER BY created_at_ms, rowid;");
            st.bindAll(correlation);
            QStringList out;
            while (st.step()) {
                out << st.optText(0).value_or(QString());
            }
            return out;
        }));
    }
    void settle()
    {
        spinUntil([] { return false; }, 50);
    }
    std::optional<QString> storedQueue()
    {
        return drive(store->kv().localKvGet(QString::fromLatin1(ReliabilityService::kSessionResetPendingKey)));
    }
};

// A scheduled ping is debounced for 30 s per device; the device whose id
// sorts after the peer's waits 2.5 s and sends under "grace_expired".
TEST_F(SessionResetTest, ScheduledPingsAreDebouncedAndTheLaterIdWaitsOutTheGrace)
{
    reliability._scheduleSessionResetPing(kZedDev, QStringLiteral("outbox_stuck"));
    ASSERT_TRUE(spinUntil([&] { return pingsTo(kZedDev).size() == 1; }));
    EXPECT_EQ(reliability.sessionResetCauseCounts().value(QStringLiteral("outbox_stuck")), 1);
    EXPECT_TRUE(sealer.sealCalls.contains(QStringLiteral("reset:") + kZedDev)); // the old session dropped first

    advanceMs(29'999);
    reliability._scheduleSessionResetPing(kZedDev, QStringLiteral("outbox_stuck"));
    EXPECT_EQ(countLog(QStringLiteral("debounce:outbox_stuck")), 1);
    advanceMs(1);
    reliability._scheduleSessionResetPing(kZedDev, QStringLiteral("outbox_stuck"));
    ASSERT_TRUE(spinUntil([&] { return pingsTo(kZedDev).size() == 2; }));

    reliability._scheduleSessionResetPing(kAliceDev, QStringLiteral("session_deleted"));
    EXPECT_TRUE(reliability.hasResetGraceTimer(kAliceDev));
    advanceMs(2'499);
    settle();
    EXPECT_TRUE(pingsTo(kAliceDev).isEmpty());
    advanceMs(1);
    ASSERT_TRUE(spinUntil([&] { return pingsTo(kAliceDev).size() == 1; }));
    EXPECT_EQ(reliability.sessionResetCauseCounts().value(QStringLiteral("grace_expired")), 1);
    EXPECT_EQ(reliability.sessionResetCauseCounts().value(QStringLiteral("session_deleted")), 0);
}

// A forced ping cancels a waiting grace and goes at once; a decrypt that
// works again cancels the grace without a ping.
TEST_F(SessionResetTest, AForcedPingOrARecoveredDeviceEndsTheGrace)
{
    reliability._scheduleSessionResetPing(kAliceDev, QStringLiteral("session_deleted"));
    reliability._forceSessionResetPing(kAliceDev, QStringLiteral("decrypt_failed"));
    EXPECT_FALSE(reliability.hasResetGraceTimer(kAliceDev));
    ASSERT_TRUE(spinUntil([&] { return pingsTo(kAliceDev).size() == 1; }));
    advanceMs(5'000);
    settle();
    EXPECT_EQ(pingsTo(kAliceDev).size(), 1);
    EXPECT_EQ(reliability.sessionResetCauseCounts().value(QStringLiteral("decrypt_failed")), 1);

    advanceMs(30'000);
    reliability._noteRecoveryFailure(kAliceDev);
    advanceMs(1'000);
    reliability._scheduleSessionResetPing(kAliceDev, QStringLiteral("session_deleted"));
    reliability._noteRecoverySuccess(kAliceDev);
    EXPECT_FALSE(reliability.hasResetGraceTimer(kAliceDev));
    EXPECT_EQ(countLog(QStringLiteral("took_ms=1000")), 1);
    advanceMs(5'000);
    settle();
    EXPECT_EQ(pingsTo(kAliceDev).size(), 1);
}

// With the leader switch on, forced pings are debounced too (recorded in the
// ledger) and "peer_silent" takes the scheduled path; a superseded device
// is never scheduled but still forced.
TEST_F(SessionResetTest, ForcedPingsFollowTheLeaderSwitchAndTheRelaysWordOnTheDevice)
{
    host.heal1.insert(Heal1Feature::forceResetLeader);
    reliability._forceSessionResetPing(kZedDev, QStringLiteral("quarantine_stuck"));
    ASSERT_TRUE(spinUntil([&] { return pingsTo(kZedDev).size() == 1; }));
    advanceMs(10'000);
    reliability._forceSessionResetPing(kZedDev, QStringLiteral("quarantine_stuck"));
    EXPECT_EQ(countLog(QStringLiteral("force_debounce:quarantine_stuck")), 1);
    const HealLedger ledger = drive(reliability.settledHealLedger());
    EXPECT_EQ(ledger.totals(1, nowMs(), QStringLiteral("declined.")).value(QStringLiteral("force_debounce")), 1);
    EXPECT_EQ(ledger.totals(1, nowMs(), QStringLiteral("reset.")).value(QStringLiteral("quarantine_stuck")), 1);

    host.liveness = {RelayDeviceLiveness{kAliceDev, 0, true}};
    reliability._forceSessionResetPing(kAliceDev, QStringLiteral("peer_silent"));
    EXPECT_EQ(countLog(QStringLiteral("unreachable:peer_silent")), 1);
    host.heal1.clear();
    reliability._forceSessionResetPing(kAliceDev, QStringLiteral("peer_silent"));
    ASSERT_TRUE(spinUntil([&] { return pingsTo(kAliceDev).size() == 1; }));
}

// A device whose owner is unknown waits in the retry queue, kept in the
// encrypted store: after a restart and a relay connect it is pinged, and
// then leaves the queue. An older version's plain preference is carried
// into the store and removed.
TEST_F(SessionResetTest, TheRetryQueueLivesInTheStoreAndSurvivesARestart)
{
    PreferencesStore& prefs = installPrefs();
    host.prefs = &prefs;
    const QString lost = QStringLiteral("dev-lost-1");
    const QString legacy = QStringLiteral("dev-old-1");
    prefs.setStringList(QString::fromLatin1(ReliabilityService::kSessionResetPendingKey), {legacy});

    reliability._forceSessionResetPing(lost, QStringLiteral("peer_nack"));
    ASSERT_TRUE(spinUntil([&] { return reliability.sessionResetRetryQueue() == QStringList{lost}; }));
    settle();
    EXPECT_EQ(storedQueue(), std::optional<QString>(QStringLiteral("[\"dev-lost-1\"]")));
    EXPECT_EQ(countLog(QStringLiteral("reason=no_profile")), 1);

    // The next run of the program.
    ReliabilityService restarted{ctx, host, delivery, flags};
    drive(restarted._loadSessionResetRetryQueue());
    EXPECT_EQ(restarted.sessionResetRetryQueue(), QStringList({lost, legacy}));
    EXPECT_FALSE(prefs.getStringList(QString::fromLatin1(ReliabilityService::kSessionResetPendingKey)));

    host.owners.insert(lost, QStringLiteral("prof-lost-000001"));
    advanceMs(30'000);
    restarted._drainSessionResetRetryQueue();
    ASSERT_TRUE(spinUntil([&] { return pingsTo(lost).size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return restarted.sessionResetRetryQueue() == QStringList{legacy}; }));
    settle();
    EXPECT_EQ(storedQueue(), std::optional<QString>(QStringLiteral("[\"dev-old-1\"]")));
}

// The background fetch's controller, and a ping to this device itself,
// send nothing.
TEST_F(SessionResetTest, NoPingFromTheBackgroundOrToThisDevice)
{
    host.background = true;
    reliability._forceSessionResetPing(kZedDev, QStringLiteral("decrypt_failed"));
    reliability._scheduleSessionConfirmPing(kZedDev);
    host.background = false;
    reliability._forceSessionResetPing(kOwnDevice, QStringLiteral("decrypt_failed"));
    EXPECT_EQ(countLog(QStringLiteral("reset_ping_self_skipped")), 1);
    settle();
    EXPECT_TRUE(pingsTo(kZedDev).isEmpty());
    EXPECT_TRUE(sealer.sealCalls.isEmpty());
}

// A confirm ping needs a session with the device; without one nothing is
// sealed.
TEST_F(SessionResetTest, AConfirmPingWithoutASessionSendsNothing)
{
    reliability._scheduleSessionConfirmPing(kZedDev);
    settle();
    EXPECT_TRUE(pingsTo(kZedDev, "session-confirm:").isEmpty());
    EXPECT_TRUE(sealer.sealCalls.isEmpty());
}

} // namespace
} // namespace quorvell::test
