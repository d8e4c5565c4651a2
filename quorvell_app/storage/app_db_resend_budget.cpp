// Resend budgets in local_kv.
#include "storage/app_db_resend_budget.h"

#include "storage/app_db_delivery_state_p.h"
#include "storage/app_db_sql_p.h"

#include <QStringList>

namespace quorvell {

namespace {

using namespace app_db_sql;

constexpr const char* kPruneEpoch
    = "DELETE FROM local_kv WHERE k LIKE 'rsb:%' AND CAST(substr(v, instr(v, '|') + 1) AS INTEGER) < ?;";
constexpr const char* kPruneTotal
    = "DELETE FROM local_kv WHERE k LIKE 'rsbT:%' AND CAST(substr(v, instr(v, '|') + 1) AS INTEGER) < ?;";

QString epochKey(const QString& device, const QString& event, int64_t epoch)
{
    return QStringLiteral("rsb:%1:%2:e%3").arg(device, event).arg(epoch);
}

QString totalKey(const QString& device, const QString& event)
{
    return QStringLiteral("rsbT:%1:%2").arg(device, event);
}

QString pendingKey(const QString& msgId)
{
    return QStringLiteral("rsp:") + msgId;
}

QString heldZeroKey(const QString& device, const QString& event, int64_t epoch)
{
    return QStringLiteral("rsbh0:%1:%2:e%3").arg(device, event).arg(epoch);
}

// The fields of a record; each missing or non-numeric one reads as absent.
struct Record {
    std::optional<int64_t> count, firstUse, bonus;
};

Record readRecord(SqlDatabase& db, const QString& key)
{
    const QStringList f = db.queryText(kKvGet, key).value_or(QString()).split(QLatin1Char('|'));
    auto field = [&](int i) -> std::optional<int64_t> {
        bool ok = false;
        const qint64 n = f.value(i).toLongLong(&ok);
        return ok ? std::optional<int64_t>(n) : std::nullopt;
    };
    return Record{field(0), field(1), field(2)};
}

void charge(SqlDatabase& db, const QString& device, const QString& event, int64_t epoch, int64_t nowMs)
{
    const QString ek = epochKey(device, event, epoch);
    const Record e = readRecord(db, ek);
    db.exec(kKvPut, ek,
        QStringLiteral("%1|%2|%3")
            .arg(e.count.value_or(0) + 1)
            .arg(e.firstUse.value_or(nowMs))
            .arg(e.bonus.value_or(0)));
    const QString tk = totalKey(device, event);
    const Record t = readRecord(db, tk);
    db.exec(kKvPut, tk, QStringLiteral("%1|%2").arg(t.count.value_or(0) + 1).arg(t.firstUse.value_or(nowMs)));
}

} // namespace

QCoro::Task<bool> AppDbResendBudget::resendBudgetHasRoom(QString deviceId, int64_t epoch, QString eventId)
{
    const QString device = deviceId.trimmed();
    const QString event = eventId.trimmed();
    if (device.isEmpty() || event.isEmpty()) {
        co_return false;
    }
    auto job = run(
        "resend_budget_has_room",
        [=](SqlDatabase& db) {
            delivery_state::ensureLocalKv(db);
            const Record e = readRecord(db, epochKey(device, event, epoch));
            if (e.count.value_or(0) >= e.bonus.value_or(0) + kPerEpoch) {
                return false;
            }
            return readRecord(db, totalKey(device, event)).count.value_or(0) < kTotal;
        },
        OnFailure::logAndSwallow);
    co_return co_await std::move(job);
}

QCoro::Task<void> AppDbResendBudget::resendPendingMark(QString deviceId, int64_t epoch, QString eventId, QString msgId)
{
    const QString device = deviceId.trimmed();
    const QString event = eventId.trimmed();
    const QString msg = msgId.trimmed();
    if (device.isEmpty() || event.isEmpty() || msg.isEmpty()) {
        co_return;
    }
    auto job = run(
        "resend_pending_mark",
        [=](SqlDatabase& db) {
            delivery_state::ensureLocalKv(db);
            db.exec(kKvPut, pendingKey(msg), QStringLiteral("%1|%2|%3").arg(device, event).arg(epoch));
        },
        OnFailure::logAndSwallow);
    co_await std::move(job);
}

QCoro::Task<bool> AppDbResendBudget::resendBudgetConsumeForAcceptedMsg(QString msgId, int64_t nowMs)
{
    const QString msg = msgId.trimmed();
    if (msg.isEmpty()) {
        co_return false;
    }
    auto job = transact(
        "resend_budget_consume_accepted",
        [msg, nowMs](Txn& txn) {
            auto& db = txn.db();
            delivery_state::ensureLocalKv(db);
            const QString pending = db.queryText(kKvGet, pendingKey(msg)).value_or(QString()).trimmed();
            if (pending.isEmpty()) {
                return false;
            }
            const QStringList f = pending.split(QLatin1Char('|'));
            if (f.size() < 2) {
                return false;
            }
            bool ok = false;
            int64_t epoch = f.value(2).toLongLong(&ok);
            if (!ok) {
                epoch = 0;
            }
            const QString device = f.at(0).trimmed();
            const QString event = f.at(1).trimmed();
            if (!device.isEmpty() && !event.isEmpty()) {
                charge(db, device, event, epoch, nowMs);
            }
            db.exec(kKvDelete, pendingKey(msg));
            return true;
        },
        OnFailure::logAndSwallow);
    co_return co_await std::move(job);
}

QCoro::Task<void> AppDbResendBudget::resendBudgetConsume(
    QString deviceId, int64_t epoch, QString eventId, int64_t nowMs)
{
    const QString device = deviceId.trimmed();
    const QString event = eventId.trimmed();
    if (device.isEmpty() || event.isEmpty()) {
        co_return;
    }
    auto job = transact(
        "resend_budget_consume",
        [=](Txn& txn) {
            delivery_state::ensureLocalKv(txn.db());
            charge(txn.db(), device, event, epoch, nowMs);
        },
        OnFailure::logAndSwallow);
    co_await std::move(job);
}

QCoro::Task<void> AppDbResendBudget::resendBudgetGrantBonus(
    QString deviceId, int64_t epoch, QString eventId, int64_t nowMs)
{
    const QString device = deviceId.trimmed();
    const QString event = eventId.trimmed();
    if (device.isEmpty() || event.isEmpty()) {
        co_return;
    }
    auto job = transact(
        "resend_budget_grant_bonus",
        [=](Txn& txn) {
            auto& db = txn.db();
            delivery_state::ensureLocalKv(db);
            const QString key = epochKey(device, event, epoch);
            const Record e = readRecord(db, key);
            const int64_t bonus = e.bonus.value_or(0);
            if (bonus > kMaxBonus - 1) {
                return;
            }
            db.exec(kKvPut, key,
                QStringLiteral("%1|%2|%3").arg(e.count.value_or(0)).arg(e.firstUse.value_or(nowMs)).arg(bonus + 1));
        },
        OnFailure::logAndSwallow);
    co_await std::move(job);
}

QCoro::Task<bool> AppDbResendBudget::resendHeldZeroClaimOnce(QString deviceId, int64_t epoch, QString eventId)
{
    const QString device = deviceId.trimmed();
    const QString event = eventId.trimmed();
    if (device.isEmpty() || event.isEmpty()) {
        co_return false;
    }
    // The check and the write share one write transaction, so two runtimes
    // can't both win the claim.
    auto job = transact(
        "resend_held_zero_claim",
        [=](Txn& txn) {
            auto& db = txn.db();
            delivery_state::ensureLocalKv(db);
            const QString key = heldZeroKey(device, event, epoch);
            if (!db.queryText(kKvGet, key).value_or(QString()).isEmpty()) {
                return false;
            }
            db.exec(kKvPut, key, QStringLiteral("1"));
            return true;
        },
        OnFailure::logAndSwallow);
    co_return co_await std::move(job);
}

QCoro::Task<void> AppDbResendBudget::resendBudgetPrune(int64_t beforeMs)
{
    return run(
        "resend_budget_prune",
        [beforeMs](SqlDatabase& db) {
            delivery_state::ensureLocalKv(db);
            db.exec(kPruneEpoch, beforeMs);
            db.exec(kPruneTotal, beforeMs);
        },
        OnFailure::logAndSwallow);
}

} // namespace quorvell
