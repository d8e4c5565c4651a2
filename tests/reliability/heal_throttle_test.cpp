#include "reliability_fixture.h"

#include "core/json.h"
#include "storage/app_db_kv.h"

namespace quorvell::test {
namespace {

constexpr int64_t k24h = 86'400'000;

class HealThrottleTest : public ReliabilityTest {
protected:
    HealThrottleTest()
    {
        host.heal1.insert(Heal1Feature::persistedThrottle);
        host.owners.insert(QStringLiteral("dev-zed-1"), QStringLiteral("prof-zed-000001"));
    }
    std::optional<QString> saved()
    {
        return drive(store->kv().localKvGet(QString::fromLatin1(ReliabilityService::kHealThrottleKey)));
    }
    void save(const std::string& json)
    {
        drive(store->kv().localKvSet(
            QString::fromLatin1(ReliabilityService::kHealThrottleKey), QString::fromStdString(json)));
    }
};

// A ping's time is saved within 2 s, and a restarted service holds the same
// device back for the rest of its 30 s.
TEST_F(HealThrottleTest, TheThrottleSurvivesARestart)
{
    const QString zed = QStringLiteral("dev-zed-1");
    const int64_t pingAt = nowMs();
    reliability._forceSessionResetPing(zed, QStringLiteral("decrypt_failed"));
    EXPECT_FALSE(saved());
    advanceMs(2'000);
    ASSERT_TRUE(spinUntil([&] { return saved().has_value(); }));
    const Json doc = parseJsonOrThrow(saved()->toUtf8());
    EXPECT_EQ(doc.dump(),
        Json({{"reset", {{zed.toStdString(), pingAt}}}, {"silence", Json::object()}, {"stuck", Json::object()},
                 {"streak", Json::object()}})
            .dump());

    ReliabilityService restarted{ctx, host, delivery, flags};
    drive(restarted._loadHealThrottle());
    EXPECT_EQ(restarted.resetPingSentAtMs(zed), pingAt);
    ASSERT_LT(nowMs() - pingAt, 30'000);
    restarted._scheduleSessionResetPing(zed, QStringLiteral("outbox_stuck"));
    EXPECT_EQ(countLog(QStringLiteral("debounce:outbox_stuck")), 1);
}

// Loading keeps the last 24 h, never a time in the future, never lowers a
// time already held, caps streaks at 16 and keeps them only for devices
// with a reset time.
TEST_F(HealThrottleTest, LoadingMergesOnlyRecentTimesAndKnownStreaks)
{
    advanceMs(10 * k24h);
    const int64_t now = nowMs();
    reliability.silenceRecoveryAtMs().insert(QStringLiteral("p-held"), now - 10);
    save(Json({{"reset", {{"d-edge", now - k24h}, {"d-old", now - k24h - 1}, {"d-future", now + 1}, {"d-zero", 0}}},
                  {"silence", {{"p-held", now - 1'000}, {"p-new", 5.9 + static_cast<double>(now - 100)}}},
                  {"stuck", "not an object"}, {"streak", {{"d-edge", 40}, {"d-old", 3}}}})
             .dump());
    drive(reliability._loadHealThrottle());
    EXPECT_EQ(reliability.resetPingSentAtMs(QStringLiteral("d-edge")), now - k24h);
    EXPECT_EQ(reliability.resetPingSentAtMs(QStringLiteral("d-old")), 0);
    EXPECT_EQ(reliability.resetPingSentAtMs(QStringLiteral("d-future")), 0);
    EXPECT_EQ(reliability.resetPingSentAtMs(QStringLiteral("d-zero")), 0);
    EXPECT_EQ(reliability.silenceRecoveryAtMs().value(QStringLiteral("p-held")), now - 10);
    EXPECT_EQ(reliability.silenceRecoveryAtMs().value(QStringLiteral("p-new")), now - 95);
    EXPECT_EQ(reliability.convergenceStreak().value(QStringLiteral("d-edge")), 16);
    EXPECT_FALSE(reliability.convergenceStreak().contains(QStringLiteral("d-old")));

    // Loaded once per service: a second load changes nothing.
    save(Json({{"reset", {{"d-late", now}}}}).dump());
    drive(reliability._loadHealThrottle());
    EXPECT_EQ(reliability.resetPingSentAtMs(QStringLiteral("d-late")), 0);
}

// Without the switch the throttle is never written.
TEST_F(HealThrottleTest, WithoutTheSwitchNothingIsSaved)
{
    host.heal1.clear();
    reliability._forceSessionResetPing(QStringLiteral("dev-zed-1"), QStringLiteral("decrypt_failed"));
    advanceMs(5'000);
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(saved());
}

// Records made in one turn all land; the store's copy is the ledger.
TEST_F(HealThrottleTest, LedgerRecordsOfOneTurnAreNeverLost)
{
    for (int i = 0; i < 10; ++i) {
        reliability._healLedgerRecord(QStringLiteral("reset.peer_nack"));
    }
    const HealLedger ledger = drive(reliability.settledHealLedger());
    EXPECT_EQ(ledger.totals(1, nowMs(), QStringLiteral("reset.")).value(QStringLiteral("peer_nack")), 10);
    const std::optional<QString> stored
        = drive(store->kv().localKvGet(QString::fromLatin1(ReliabilityService::kHealLedgerKey)));
    EXPECT_EQ(HealLedger::decode(stored).days(), ledger.days());
}

// While the inbox drains after start, detectors are held for at most 20 s,
// each hold counted in the ledger.
TEST_F(HealThrottleTest, TheDrainGateHoldsDetectorsUntilTheFirstDrainOrTwentySeconds)
{
    EXPECT_FALSE(reliability._healDetectorsHeld(QStringLiteral("silence_sweep"))); // switch off
    host.heal1.insert(Heal1Feature::resumeDrainGate);
    EXPECT_TRUE(reliability._healDetectorsHeld(QStringLiteral("silence_sweep")));
    advanceMs(19'999);
    EXPECT_TRUE(reliability._healDetectorsHeld(QStringLiteral("silence_peer")));
    advanceMs(1);
    EXPECT_FALSE(reliability._healDetectorsHeld(QStringLiteral("silence_peer")));
    EXPECT_EQ(countLog(QStringLiteral("detector_held")), 2);

    reliability._healGateMarkDrainStarted();
    EXPECT_TRUE(reliability._healDetectorsHeld(QStringLiteral("sender_convergence")));
    reliability._healGateMarkDrained();
    EXPECT_FALSE(reliability._healDetectorsHeld(QStringLiteral("sender_convergence")));
    const HealLedger ledger = drive(reliability.settledHealLedger());
    EXPECT_EQ(ledger.totals(1, nowMs(), QStringLiteral("declined.")).value(QStringLiteral("resume_drain_gate")), 3);
}

} // namespace
} // namespace quorvell::test
