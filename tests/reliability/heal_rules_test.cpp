#include "reliability/heal_rules.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

constexpr int64_t kDayMs = 86'400'000;

int64_t utcMs(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

TEST(HealRules, TheLaterIdWaitsBeforePinging)
{
    EXPECT_EQ(resetPingInitiatorGraceMs(QStringLiteral("b"), QStringLiteral("a")), 2'500);
    EXPECT_EQ(resetPingInitiatorGraceMs(QStringLiteral("a"), QStringLiteral("b")), 0);
    EXPECT_EQ(resetPingInitiatorGraceMs(QStringLiteral("a"), QStringLiteral("a")), 0);
    EXPECT_EQ(resetPingInitiatorGraceMs(QString(), QStringLiteral("a")), 0);
    EXPECT_EQ(resetPingInitiatorGraceMs(QStringLiteral("B"), QStringLiteral("a")), 0); // code-unit order
}

TEST(HealRules, ADeviceIsUnreachableOnlyByTheRelaysFirstWordOnIt)
{
    const int64_t now = 1'000'000'000'000;
    constexpr int64_t k72h = 259'200'000;
    struct Case {
        std::vector<RelayDeviceLiveness> entries;
        bool unreachable;
    };
    const QString d = QStringLiteral("dev-1");
    const std::vector<Case> cases = {
        {{}, false},
        {{{d, 0, true}}, true},
        {{{d, 0, false}}, false},
        {{{d, now - k72h, false}}, false},
        {{{d, now - k72h - 1, false}}, true},
        {{{d, now + 5, false}}, false}, // a signal in the future proves nothing
        {{{d, now - k72h - 1, false}, {d, 0, true}}, true},
        {{{d, now, false}, {d, 0, true}}, false}, // only the first entry counts
        {{{QStringLiteral("dev-2"), 0, true}}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(healTargetLooksUnreachableIn(d, cases[i].entries, now), cases[i].unreachable);
    }
}

TEST(HealRules, AQuarantinedEnvelopeCoolsDownAfterThreeFailedReplays)
{
    const int64_t now = 10'000'000;
    EXPECT_FALSE(quarantineReplayTooSoonForRow(2, now - 1, now));
    EXPECT_TRUE(quarantineReplayTooSoonForRow(3, now - 3'599'999, now));
    EXPECT_FALSE(quarantineReplayTooSoonForRow(3, now - 3'600'000, now));
    EXPECT_FALSE(quarantineReplayTooSoonForRow(3, 0, now));
    EXPECT_FALSE(quarantineReplayTooSoonForRow(3, now + 1, now)); // clock set back
}

TEST(HealRules, AWireParkedBeforeTheSendersSessionIsRetiredOnlyAfterThreeTries)
{
    EXPECT_EQ(staleHopelessWire(QStringLiteral("m"), 100, 3, 100), StaleWire::notSuperseded);
    EXPECT_EQ(staleHopelessWire(QStringLiteral("m"), 99, 3, 100), StaleWire::retire);
    EXPECT_EQ(staleHopelessWire(QStringLiteral("m"), 99, 2, 100), StaleWire::keep);
    EXPECT_EQ(staleHopelessWire(QStringLiteral(" "), 99, 3, 100), StaleWire::keep);
    EXPECT_EQ(staleHopelessWire(QStringLiteral("m"), 99, 3, 0), StaleWire::notSuperseded);
    EXPECT_EQ(staleHopelessWire(QStringLiteral("m"), 0, 3, 100), StaleWire::notSuperseded);
}

TEST(HealLedgerTest, DaysAreUtcAndAWeekIsKept)
{
    EXPECT_EQ(HealLedger::dayOf(utcMs("2026-03-07T23:59:59Z")), QStringLiteral("2026-03-07"));
    EXPECT_EQ(HealLedger::dayOf(utcMs("2026-03-08T00:00:00Z")), QStringLiteral("2026-03-08"));

    HealLedger ledger;
    const int64_t start = utcMs("2026-03-01T12:00:00Z");
    for (int day = 0; day < 9; ++day) {
        ledger = ledger.record(QStringLiteral("reset.peer_nack"), start + day * kDayMs);
    }
    // At 00:30 on the 10th: the 3rd is kept (seven days back), the 2nd goes.
    ledger = ledger.record(QStringLiteral("reset.peer_nack"), utcMs("2026-03-10T00:30:00Z"));
    EXPECT_EQ(ledger.days().size(), 8);
    EXPECT_EQ(ledger.days().firstKey(), QStringLiteral("2026-03-03"));
    EXPECT_EQ(ledger.days().lastKey(), QStringLiteral("2026-03-10"));
}

TEST(HealLedgerTest, TotalsSumTheFamilyOverTheLastDays)
{
    const int64_t now = utcMs("2026-03-10T12:00:00Z");
    HealLedger ledger;
    for (int i = 0; i < 3; ++i) {
        ledger = ledger.record(QStringLiteral("reset.decrypt_failed"), now - 6 * kDayMs);
    }
    ledger = ledger.record(QStringLiteral("reset.decrypt_failed"), now);
    ledger = ledger.record(QStringLiteral("reset.decrypt_failed"), now);
    ledger = ledger.record(QStringLiteral("declined.force_debounce"), now);
    EXPECT_EQ(ledger.totals(7, now, QStringLiteral("reset.")),
        (QMap<QString, int64_t>{{QStringLiteral("decrypt_failed"), 5}}));
    EXPECT_EQ(ledger.totals(1, now, QStringLiteral("reset.")),
        (QMap<QString, int64_t>{{QStringLiteral("decrypt_failed"), 2}}));

    const HealLedger back = HealLedger::decode(ledger.encode());
    EXPECT_EQ(back.days(), ledger.days());
}

TEST(HealLedgerTest, DecodeNeverFails)
{
    for (const char* text :
        {"", "[]", "{}", "not json", "{\"2026-03-01\":[1]}", "{\"2026-03-01\":{\"a\":0,\"b\":-2}}"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(HealLedger::decode(QString::fromLatin1(text)).days().isEmpty());
    }
    EXPECT_TRUE(HealLedger::decode(std::nullopt).days().isEmpty());
    const HealLedger kept = HealLedger::decode(QStringLiteral("{\"d\":{\"a\":2.7,\"b\":\"x\"}}"));
    EXPECT_EQ(kept.days().value(QStringLiteral("d")), (QMap<QString, int64_t>{{QStringLiteral("a"), 2}}));
}

} // namespace
} // namespace quorvell::test
