#include "reliability_fixture.h"

#include "reliability/delivery_diagnostics.h"

namespace quorvell::test {
namespace {

constexpr int64_t kHourMs = 3'600'000;

TEST(DeliveryDiagnosticsText, AgesAndTotals)
{
    EXPECT_EQ(_ageLabel(59 * 60'000), QStringLiteral("59 мин назад"));
    EXPECT_EQ(_ageLabel(60 * 60'000), QStringLiteral("1 ч назад"));
    EXPECT_EQ(_ageLabel(47 * kHourMs), QStringLiteral("47 ч назад"));
    EXPECT_EQ(_ageLabel(48 * kHourMs), QStringLiteral("2 дн назад"));

    EXPECT_EQ(formatHealTotals({}), QStringLiteral("нет"));
    EXPECT_EQ(formatHealTotals({{QStringLiteral("decrypt_failed"), 1}, {QStringLiteral("peer_nack"), 3}}),
        QStringLiteral("peer_nack=3 · decrypt_failed=1"));
}

TEST(DeliveryDiagnosticsText, FailedOutboxRows)
{
    constexpr int64_t now = 1'700'000'000'000;
    auto row
        = [](std::optional<QString> ref, std::optional<QString> state, std::optional<QString> code, int64_t ageMs) {
              OutboxFailedRow r;
              r.msgId = QStringLiteral("m");
              r.toDeviceId = QStringLiteral("d");
              r.eventIdRef = std::move(ref);
              r.eventState = std::move(state);
              r.lastErrorCode = std::move(code);
              r.createdAtMs = now - ageMs;
              return r;
          };
    EXPECT_EQ(formatOutboxFailedSummary({}, now), QStringLiteral("outbox_failed: 0"));

    const std::vector<OutboxFailedRow> mixed = {
        row(QStringLiteral("e1"), QStringLiteral("delivered"), QStringLiteral("http_400"), 59 * 60'000),
        row(QStringLiteral("e2"), QStringLiteral("sent"), std::nullopt, 47 * kHourMs),
        row(QStringLiteral("e3"), std::nullopt, QStringLiteral("http_400"), 3 * 24 * kHourMs),
        row(QString(), std::nullopt, QStringLiteral(" "), 8 * 24 * kHourMs),
        row(QStringLiteral("e5"), QStringLiteral("failed"), QStringLiteral("gone"), 0),
    };
    EXPECT_EQ(formatOutboxFailedSummary(mixed, now),
        QStringLiteral("outbox_failed: 5 (🔴 сообщений 4: дошло другим конвертом 1 · доставки не видели 1 · "
                       "осиротело 1 · прочее 1 · служебных 1) [http_400×2, —×2, gone×1] · возраст: самое свежее "
                       "0 мин назад, самое старое 8 дн назад · за сутки 2, за 7 дней 4"));

    std::vector<OutboxFailedRow> thirty(30, row(QString(), std::nullopt, std::nullopt, 0));
    for (auto& r : thirty) {
        r.createdAtMs = 0;
    }
    EXPECT_EQ(formatOutboxFailedSummary(thirty, now),
        QStringLiteral("outbox_failed: 30 (показаны 30 самых свежих) (сообщений 0 · служебных 30) [—×30]"));
    thirty.pop_back();
    EXPECT_EQ(formatOutboxFailedSummary(thirty, now),
        QStringLiteral("outbox_failed: 29 (сообщений 0 · служебных 29) [—×29]"));
}

using DeliveryDiagnosticsTest = ReliabilityTest;

// The heal lines read the ledger after its pending writes.
TEST_F(DeliveryDiagnosticsTest, HealLinesCountTodaysAndTheWeeksHeals)
{
    EXPECT_EQ(drive(reliability.healDiagnosticsLines()),
        QStringList({QStringLiteral("session_resets_24h: нет"), QStringLiteral("session_resets_7d: нет"),
            QStringLiteral("heal_declined_7d: нет"),
            QStringLiteral("undecryptable: карантин=0 · nack_would_send=0 · spent_handshake_replay=0"),
            QStringLiteral("heal1: resume_drain_gate=выкл · force_reset_leader=выкл · persisted_throttle=выкл · "
                           "resend_held_gate=выкл")}));

    for (int i = 0; i < 3; ++i) {
        reliability._healLedgerRecord(QStringLiteral("reset.peer_nack"));
    }
    reliability._healLedgerRecord(QStringLiteral("reset.decrypt_failed"));
    host.heal1.insert(Heal1Feature::persistedThrottle);
    const QStringList lines = drive(reliability.healDiagnosticsLines());
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("session_resets_24h: peer_nack=3 · decrypt_failed=1"));
    EXPECT_EQ(lines[1], QStringLiteral("session_resets_7d: peer_nack=3 · decrypt_failed=1"));
    EXPECT_EQ(lines[4],
        QStringLiteral("heal1: resume_drain_gate=выкл · force_reset_leader=выкл · persisted_throttle=вкл · "
                       "resend_held_gate=выкл"));
}

TEST_F(DeliveryDiagnosticsTest, WithoutAStoreTheFixedTexts)
{
    host.store = nullptr;
    EXPECT_TRUE(drive(reliability.healDiagnosticsLines()).isEmpty());
    EXPECT_EQ(drive(reliability.outboxFailedSummary()), QStringLiteral("outbox_failed: (нет базы)"));
    EXPECT_EQ(drive(reliability.handshakeAuthSummary()), QStringLiteral("handshake_auth: (нет базы)"));
    EXPECT_EQ(drive(reliability.accountIdentityReadinessSummary()), QStringLiteral("account_identity: (нет базы)"));
    EXPECT_EQ(drive(reliability.safetyNumberNoticeSummary()), QStringLiteral("safety_number_notices: (нет базы)"));
    EXPECT_EQ(drive(reliability.recoverStuckOutgoingForDiagnostics()), 0);
}

TEST_F(DeliveryDiagnosticsTest, IdentityAndHandshakeLinesOnAnEmptyStore)
{
    EXPECT_EQ(drive(reliability.accountIdentityReadinessSummary()),
        QStringLiteral("account_identity: со слоем 2 0 из 0 контактов (—) · сертификат ок=0 плох=0 нет=0 · ключ "
                       "сменился=0\nhandshake_auth: подписано ок=0 · без подписи=0 · чужая подпись=0 · незнакомые "
                       "0/0 · расхождение ключей=0 · ОТВЕРГНУТО=0 · снято выключателем=0 · отказы действуют"));
    EXPECT_EQ(drive(reliability.safetyNumberNoticeSummary()),
        QStringLiteral("safety_number_notices: 7д=0 (пиров 0) · 30д=0 (пиров 0)"));
}

} // namespace
} // namespace quorvell::test
