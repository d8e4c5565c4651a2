#include "reliability_fixture.h"

#include "storage/app_db_inbox.h"
#include "storage/app_db_sessions.h"
#include "transport/relay_client.h"

namespace quorvell::test {
namespace {

const QString kSender = QStringLiteral("dev-zed-1");

class QuarantineReplayTest : public ReliabilityTest {
protected:
    QuarantineReplayTest() { host.owners.insert(kSender, QStringLiteral("prof-zed-000001")); }

    void park(
        const QString& msgId, int64_t at, const QString& sender = kSender, const QString& wire = QStringLiteral("AAAA"))
    {
        drive(store->inbox().inboxQuarantineUpsert(msgId, wire, at, sender, sender));
    }
    // The sender's current session began at `epoch`.
    void sessionSince(const QString& device, int64_t epoch)
    {
        drive(store->runInTransaction([device, epoch](AppDb::Txn& txn) {
            txn.db().exec("INSERT OR REPLACE INTO sessions_v3 (peer_device_id, root_key_b64, dh_self_seed_b64, "
                          "dh_self_pub_b64, ns, nr, pn, updated_at_ms, created_at_ms) "
                          "VALUES (?, 'r', 's', 'p', 0, 0, 0, 0, 0);",
                device);
            AppDbSessions::sessionV3SetEpoch(device, epoch, txn);
        }));
    }
    std::map<QString, int64_t> attemptsById()
    {
        std::map<QString, int64_t> out;
        for (const InboxQuarantineRow& row : drive(store->inbox().inboxQuarantineListAll())) {
            out[row.msgId] = row.attempts;
        }
        return out;
    }
};

// What opens is applied, marked seen and leaves; what fails counts an
// attempt; after three failures a row cools down for an hour, then is
// offered again.
TEST_F(QuarantineReplayTest, FailedRowsCoolDownAndOpenedOnesLeave)
{
    park(QStringLiteral("q-open"), nowMs());
    park(QStringLiteral("q-stuck"), nowMs());
    host.openable << QStringLiteral("q-open");
    drive(reliability._replayAllQuarantine());
    EXPECT_EQ(attemptsById(), (std::map<QString, int64_t>{{QStringLiteral("q-stuck"), 1}}));
    EXPECT_TRUE(drive(store->inbox().inboxHasSeen(QStringLiteral("q-open"))));
    EXPECT_EQ(countLog(QStringLiteral("quarantine_recovered_all")), 1);
    EXPECT_EQ(host.changes, 1);

    drive(reliability._replayAllQuarantine());
    drive(reliability._replayAllQuarantine());
    EXPECT_EQ(attemptsById().at(QStringLiteral("q-stuck")), 3);
    host.replayed.clear();
    advanceMs(3'599'999);
    drive(reliability._replayAllQuarantine());
    EXPECT_TRUE(host.replayed.isEmpty()); // cooling
    EXPECT_EQ(countLog(QStringLiteral("quarantine_replay_throttled")), 1);
    advanceMs(1);
    drive(reliability._replayAllQuarantine());
    EXPECT_EQ(host.replayed, QStringList({QStringLiteral("q-stuck")}));
}

// A row parked before the sender's current session is retired when it fails
// its third replay, not before; one without a ciphertext goes at once.
TEST_F(QuarantineReplayTest, ARowOlderThanTheSendersSessionIsRetiredOnItsThirdFailure)
{
    const int64_t parked = nowMs();
    park(QStringLiteral("q-old"), parked);
    park(QStringLiteral("q-empty"), parked, kSender, QString());
    sessionSince(kSender, parked + 1);
    drive(reliability._replayAllQuarantine());
    drive(reliability._replayAllQuarantine());
    EXPECT_EQ(attemptsById(), (std::map<QString, int64_t>{{QStringLiteral("q-old"), 2}}));
    drive(reliability._replayAllQuarantine());
    EXPECT_TRUE(attemptsById().empty());
    EXPECT_EQ(countLog(QStringLiteral("quarantine_retired_superseded")), 1);
    EXPECT_EQ(host.replayedParkedAt.value(0), parked);
}

// With the store filter, a pass cut short by its time budget keeps its
// place and the next pass goes on after it.
TEST_F(QuarantineReplayTest, TheCursorKeepsItsPlaceWhenAPassRunsOutOfTime)
{
    host.client2.insert(Client2Feature::quarantineSqlFilter);
    for (int i = 0; i < 3; ++i) {
        park(QStringLiteral("q-%1").arg(i), nowMs() + i);
    }
    host.replayBudgetMs = 2'000;
    host.replayCostMs = 1'500; // the third row starts past the budget
    drive(reliability._replayAllQuarantine());
    EXPECT_EQ(host.replayed, QStringList({QStringLiteral("q-0"), QStringLiteral("q-1")}));
    ASSERT_TRUE(reliability.quarantineReplayCursor().has_value());
    EXPECT_EQ(reliability.quarantineReplayCursor()->msgId, QStringLiteral("q-1"));
    EXPECT_EQ(countLog(QStringLiteral("deferred=1")), 1);

    host.replayBudgetMs.reset();
    drive(reliability._replayAllQuarantine());
    EXPECT_EQ(host.replayed, QStringList({QStringLiteral("q-0"), QStringLiteral("q-1"), QStringLiteral("q-2")}));
    EXPECT_FALSE(reliability.quarantineReplayCursor().has_value()); // a short page starts over next time
}

// The sweep pings a sender stuck for a minute (unless its session is newer
// than its oldest row), refreshes its devices and replays everything.
TEST_F(QuarantineReplayTest, TheSweepPingsSendersStuckForAMinute)
{
    const QString healed = QStringLiteral("dev-healed-1");
    host.owners.insert(healed, QStringLiteral("prof-healed-0001"));
    park(QStringLiteral("q-1"), nowMs());
    park(QStringLiteral("q-2"), nowMs() + 1, healed);
    sessionSince(healed, nowMs() + 1);
    advanceMs(59'999);
    drive(reliability._runQuarantineRecoverySweep());
    EXPECT_EQ(host.replayed.size(), 2); // replayed all the same
    EXPECT_EQ(countLog(QStringLiteral("quarantine_recovery_sweep")), 0);
    EXPECT_EQ(reliability.resetPingSentAtMs(kSender), 0);

    advanceMs(2);
    const int64_t sweepAt = nowMs();
    drive(reliability._runQuarantineRecoverySweep());
    EXPECT_EQ(countLog(QStringLiteral("stuck_peers=2")), 1);
    EXPECT_EQ(reliability.resetPingSentAtMs(kSender), sweepAt);
    EXPECT_EQ(countLog(QStringLiteral("already_healed")), 1);
    EXPECT_EQ(host.refreshed, QStringList({QStringLiteral("prof-zed-000001"), QStringLiteral("prof-healed-0001")}));
    EXPECT_EQ(host.replayed.size(), 4);
}

// A replay for one sender runs once at a time, and the relay's attested
// sender of each row is known again to the delivery handler.
TEST_F(QuarantineReplayTest, OneSendersReplayRestoresTheAttestedSender)
{
    park(QStringLiteral("q-1"), nowMs());
    park(QStringLiteral("q-other"), nowMs(), QStringLiteral("dev-other"));
    host.openable << QStringLiteral("q-1");
    drive(reliability._maybeReplayQuarantinedFromSender(kSender));
    EXPECT_EQ(host.replayed, QStringList({QStringLiteral("q-1")}));
    EXPECT_EQ(AttestedSenders::of(ctx).lookup(QStringLiteral("q-1")), std::optional<QString>(kSender));
    EXPECT_EQ(countLog(QStringLiteral("quarantine_recovered")), 1);
}

} // namespace
} // namespace quorvell::test
