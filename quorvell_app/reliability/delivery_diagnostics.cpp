// The delivery diagnostics: the heal lines, the identity and handshake
// summaries, the failed outbox rows, the safety-number notices, and the
// action that re-queues stalled sends. The texts are shown exactly as built
// here, whatever the interface language.

#include "reliability/delivery_diagnostics.h"

#include "reliability/reliability_host.h"
#include "reliability/reliability_service.h"

#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_diag.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

constexpr int64_t kDiagDayMs = 86'400'000;
constexpr int64_t kDiagWeekMs = 604'800'000;
constexpr int64_t kDiagMonthMs = 2'592'000'000;
constexpr size_t kFailedRowsShown = 30;

QString n(int64_t value)
{
    return QString::number(value);
}

} // namespace

QString _ageLabel(int64_t ageMs)
{
    const int64_t minutes = ageMs / 60'000;
    if (minutes < 60) {
        return n(minutes) + QStringLiteral(" мин назад");
    }
    const int64_t hours = ageMs / 3'600'000;
    if (hours >= 48) {
        return n(ageMs / kDiagDayMs) + QStringLiteral(" дн назад");
    }
    return n(hours) + QStringLiteral(" ч назад");
}

QString formatHealTotals(const QMap<QString, int64_t>& totals)
{
    if (totals.isEmpty()) {
        return QStringLiteral("нет");
    }
    std::vector<std::pair<QString, int64_t>> entries(totals.keyValueBegin(), totals.keyValueEnd());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    QStringList parts;
    for (const auto& [kind, count] : entries) {
        parts << kind + QLatin1Char('=') + n(count);
    }
    return parts.join(QStringLiteral(" · "));
}

QString formatOutboxFailedSummary(const std::vector<OutboxFailedRow>& rows, int64_t nowMs)
{
    if (rows.empty()) {
        return QStringLiteral("outbox_failed: 0");
    }
    int64_t service = 0;
    int64_t orphaned = 0;
    int64_t reached = 0;
    int64_t notSeen = 0;
    int64_t other = 0;
    std::vector<std::pair<QString, int64_t>> codes;
    std::vector<int64_t> times;
    for (const OutboxFailedRow& row : rows) {
        if (row.eventIdRef.value_or(QString()).trimmed().isEmpty()) {
            ++service;
        } else if (!row.eventState) {
            ++orphaned;
        } else if (*row.eventState == u"delivered" || *row.eventState == u"read") {
            ++reached;
        } else if (*row.eventState == u"sent") {
            ++notSeen;
        } else {
            ++other;
        }
        QString code = row.lastErrorCode.value_or(QString()).trimmed();
        if (code.isEmpty()) {
            code = QStringLiteral("—");
        }
        auto it = std::find_if(codes.begin(), codes.end(), [&code](const auto& e) { return e.first == code; });
        if (it == codes.end()) {
            codes.emplace_back(code, 1);
        } else {
            ++it->second;
        }
        if (row.createdAtMs > 0) {
            times.push_back(row.createdAtMs);
        }
    }
    const auto total = static_cast<int64_t>(rows.size());
    QStringList codeParts;
    for (const auto& [code, count] : codes) {
        codeParts << code + QStringLiteral("×") + n(count);
    }
    const QString messages = service == total
        ? QStringLiteral("(сообщений 0 · служебных ") + n(service) + QLatin1Char(')')
        : QStringLiteral("(🔴 сообщений ") + n(total - service) + QStringLiteral(": дошло другим конвертом ")
            + n(reached) + QStringLiteral(" · доставки не видели ") + n(notSeen) + QStringLiteral(" · осиротело ")
            + n(orphaned) + QStringLiteral(" · прочее ") + n(other) + QStringLiteral(" · служебных ") + n(service)
            + QLatin1Char(')');
    QString ages;
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        const auto within = [&](int64_t window) {
            return static_cast<int64_t>(
                std::count_if(times.begin(), times.end(), [&](int64_t t) { return nowMs - t <= window; }));
        };
        ages = QStringLiteral(" · возраст: самое свежее ") + _ageLabel(nowMs - times.back())
            + QStringLiteral(", самое старое ") + _ageLabel(nowMs - times.front()) + QStringLiteral(" · за сутки ")
            + n(within(kDiagDayMs)) + QStringLiteral(", за 7 дней ") + n(within(kDiagWeekMs));
    }
    return QStringLiteral("outbox_failed: ") + n(total)
        + (rows.size() == kFailedRowsShown ? QStringLiteral(" (показаны 30 самых свежих)") : QString())
        + QLatin1Char(' ') + messages + QStringLiteral(" [") + codeParts.join(QStringLiteral(", ")) + QLatin1Char(']')
        + ages;
}

QCoro::Task<QStringList> ReliabilityService::healDiagnosticsLines()
{
    if (!_host.reliabilityStore()) {
        co_return QStringList();
    }
    QPointer<ReliabilityService> self(this);
    const HealLedger ledger = co_await settledHealLedger();
    if (!self) {
        co_return QStringList();
    }
    int64_t quarantined = 0;
    int64_t wouldSend = 0;
    int64_t spent = 0;
    try {
        AppDb* db = _host.reliabilityStore();
        if (db) {
            quarantined = co_await db->inbox().inboxQuarantineCountAll();
            wouldSend = co_await db->kv().localKvCounterGet(QStringLiteral("nack_would_send"));
            spent = co_await db->kv().localKvCounterGet(QStringLiteral("spent_handshake_replay"));
        }
    } catch (...) {
        // What could not be read shows as 0.
    }
    if (!self) {
        co_return QStringList();
    }
    const int64_t now = _ctx.clock().nowMs();
    QStringList flags;
    const std::pair<Heal1Feature, const char*> features[] = {{Heal1Feature::resumeDrainGate, "resume_drain_gate"},
        {Heal1Feature::forceResetLeader, "force_reset_leader"}, {Heal1Feature::persistedThrottle, "persisted_throttle"},
        {Heal1Feature::resendHeldGate, "resend_held_gate"}};
    for (const auto& [feature, name] : features) {
        flags << QString::fromLatin1(name) + QLatin1Char('=')
                + (_heal1On(feature) ? QStringLiteral("вкл") : QStringLiteral("выкл"));
    }
    co_return QStringList{
        QStringLiteral("session_resets_24h: ") + formatHealTotals(ledger.totals(1, now, QStringLiteral("reset."))),
        QStringLiteral("session_resets_7d: ") + formatHealTotals(ledger.totals(7, now, QStringLiteral("reset."))),
        QStringLiteral("heal_declined_7d: ") + formatHealTotals(ledger.totals(7, now, QStringLiteral("declined."))),
        QStringLiteral("undecryptable: карантин=") + n(quarantined) + QStringLiteral(" · nack_would_send=")
            + n(wouldSend) + QStringLiteral(" · spent_handshake_replay=") + n(spent),
        QStringLiteral("heal1: ") + flags.join(QStringLiteral(" · ")),
    };
}

QCoro::Task<QString> ReliabilityService::handshakeAuthSummary()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return QStringLiteral("handshake_auth: (нет базы)");
    }
    try {
        const auto counters = co_await db->deliveryDiag().handshakeAuthCounters();
        const std::optional<QString> enforce = co_await db->kv().localKvGet(QStringLiteral("hs_auth.enforce_disabled"));
        QHash<QString, int64_t> c;
        for (const auto& [name, value] : counters) {
            c.insert(name, value);
        }
        const auto v = [&c](const char* name) { return n(c.value(QString::fromLatin1(name))); };
        co_return QStringLiteral("handshake_auth: подписано ок=") + v("ok") + QStringLiteral(" · без подписи=")
            + v("missing") + QStringLiteral(" · чужая подпись=") + v("bad") + QStringLiteral(" · незнакомые ")
            + v("unknown_signed") + QLatin1Char('/') + v("unknown_unsigned") + QStringLiteral(" · расхождение ключей=")
            + v("key_conflict") + QStringLiteral(" · ОТВЕРГНУТО=") + v("rejected")
            + QStringLiteral(" · снято выключателем=")
            + n(c.value(QStringLiteral("bad_switch_off")) + c.value(QStringLiteral("missing_switch_off")))
            + QStringLiteral(" · отказы ")
            + (enforce.value_or(QString()) == u"1" ? QStringLiteral("ВЫКЛЮЧЕНЫ сервером")
                                                   : QStringLiteral("действуют"));
    } catch (...) {
        co_return QStringLiteral("handshake_auth: (ошибка чтения)");
    }
}

QCoro::Task<QString> ReliabilityService::accountIdentityReadinessSummary()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return QStringLiteral("account_identity: (нет базы)");
    }
    QPointer<ReliabilityService> self(this);
    QString head;
    try {
        const AccountIdentityReadiness stats = co_await db->deliveryDiag().accountIdentityReadinessStats();
        const int64_t ok = co_await db->kv().localKvCounterGet(QStringLiteral("acct_cert_ok"));
        const int64_t bad = co_await db->kv().localKvCounterGet(QStringLiteral("acct_cert_bad"));
        const int64_t absent = co_await db->kv().localKvCounterGet(QStringLiteral("acct_cert_absent"));
        const int64_t changed = co_await db->kv().localKvCounterGet(QStringLiteral("acct_key_changed"));
        const QString share = stats.contacts == 0
            ? QStringLiteral("—")
            : n(static_cast<int64_t>(
                  std::round(100.0 * static_cast<double>(stats.pinned) / static_cast<double>(stats.contacts))))
                + QLatin1Char('%');
        head = QStringLiteral("account_identity: со слоем 2 ") + n(stats.pinned) + QStringLiteral(" из ")
            + n(stats.contacts) + QStringLiteral(" контактов (") + share + QStringLiteral(") · сертификат ок=") + n(ok)
            + QStringLiteral(" плох=") + n(bad) + QStringLiteral(" нет=") + n(absent)
            + QStringLiteral(" · ключ сменился=") + n(changed);
    } catch (...) {
        co_return QStringLiteral("account_identity: (ошибка чтения)");
    }
    if (!self) {
        co_return head;
    }
    const QString handshake = co_await handshakeAuthSummary();
    co_return head + QLatin1Char('\n') + handshake;
}

QCoro::Task<QString> ReliabilityService::outboxFailedSummary()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return QStringLiteral("outbox_failed: (нет базы)");
    }
    try {
        const std::vector<OutboxFailedRow> rows = co_await db->deliveryDiag().outboxFailedWithEventState();
        co_return formatOutboxFailedSummary(rows, _ctx.clock().nowMs());
    } catch (...) {
        co_return QStringLiteral("outbox_failed: (ошибка чтения)");
    }
}

QCoro::Task<QString> ReliabilityService::safetyNumberNoticeSummary()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return QStringLiteral("safety_number_notices: (нет базы)");
    }
    try {
        const int64_t now = _ctx.clock().nowMs();
        const SafetyNumberNoticeStats week = co_await db->deliveryDiag().safetyNumberNoticeStats(now, kDiagWeekMs);
        const SafetyNumberNoticeStats month = co_await db->deliveryDiag().safetyNumberNoticeStats(now, kDiagMonthMs);
        co_return QStringLiteral("safety_number_notices: 7д=") + n(week.total) + QStringLiteral(" (пиров ")
            + n(week.peers) + QStringLiteral(") · 30д=") + n(month.total) + QStringLiteral(" (пиров ") + n(month.peers)
            + QLatin1Char(')');
    } catch (...) {
        co_return QStringLiteral("safety_number_notices: (ошибка чтения)");
    }
}

QCoro::Task<int64_t> ReliabilityService::recoverStuckOutgoingForDiagnostics()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return 0;
    }
    QPointer<ReliabilityService> self(this);
    const int64_t now = _ctx.clock().nowMs();
    const int64_t moved = co_await db->outbox().outboxRescheduleStalledSends(now, now + 1'500, now - 20'000);
    if (self && moved > 0) {
        _host.reliabilityKickOutbox();
        _host.reliabilityConversationsChanged();
    }
    co_return moved;
}

} // namespace quorvell
