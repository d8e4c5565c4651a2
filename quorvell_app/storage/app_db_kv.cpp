// The local key-value table, counters and the cross-isolate decrypt lease.
#include "storage/app_db_kv.h"

#include "storage/schema_sql_p.h"

namespace quorvell {

namespace {

constexpr const char* kSelectValue = "SELECT v FROM local_kv WHERE k = ?;";
constexpr const char* kUpsertValue = "INSERT OR REPLACE INTO local_kv(k, v) VALUES(?, ?);";
constexpr const char* kDeleteKey = "DELETE FROM local_kv WHERE k = ?;";
constexpr const char* kCounterInc
    = "INSERT INTO local_kv(k, v) VALUES(?, 1) ON CONFLICT(k) DO UPDATE SET v = CAST(v AS INTEGER) + 1";
// The range bounds let the primary key find the prefix; substr() stays the
// definitive test so "%" and "_" match only themselves.
constexpr const char* kKeysWithPrefix = "SELECT k FROM local_kv WHERE k >= ?1 AND k < ?2 AND substr(k, 1, ?3) = ?1;";
constexpr const char* kLeaseAcquire
    = "INSERT INTO local_kv(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v "
      "WHERE CAST(substr(local_kv.v, instr(local_kv.v, '|') + 1) AS INTEGER) < ? "
      "OR substr(local_kv.v, 1, instr(local_kv.v, '|') - 1) = ?";
constexpr const char* kLeaseForce
    = "INSERT INTO local_kv(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";
constexpr const char* kLeaseRelease = "DELETE FROM local_kv WHERE k = ? AND substr(v, 1, instr(v, '|') - 1) = ?";
constexpr const char* kAmnestyKey = "rsb_amnesty_2026_08_15";
constexpr int64_t kAmnestyWindowMs = 604'800'000;

// Makes sure local_kv exists; remembered per connection once made outside a
// transaction (a rollback could otherwise undo what the memo promises).
void ensureKv(SqlDatabase& db)
{
    if (db.flag("local_kv")) {
        return;
    }
    db.execScript(schema_sql::kLocalKv);
    if (!db.inTransaction()) {
        db.setFlag("local_kv");
    }
}

std::optional<QString> kvGet(SqlDatabase& db, const QString& key)
{
    ensureKv(db);
    return db.queryText(kSelectValue, key);
}

void kvSet(SqlDatabase& db, const QString& key, const QString& value)
{
    ensureKv(db);
    db.exec(kUpsertValue, key, value);
}

int64_t parseCounter(const std::optional<QString>& v)
{
    if (!v) {
        return 0;
    }
    bool ok = false;
    const qint64 n = v->trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

// The first byte string that sorts after every string beginning with p, or
// empty when there is none (p all 0xFF, which UTF-8 text never is).
QByteArray prefixUpperBound(QByteArray p)
{
    while (!p.isEmpty()) {
        auto last = static_cast<unsigned char>(p.back());
        if (last < 0xFF) {
            p.back() = static_cast<char>(last + 1);
            return p;
        }
        p.chop(1);
    }
    return p;
}

} // namespace

QCoro::Task<std::optional<QString>> AppDbKv::localKvGet(QString key)
{
    return run("kv_get", [key](SqlDatabase& db) { return kvGet(db, key); });
}

QCoro::Task<void> AppDbKv::localKvSet(QString key, QString value)
{
    return run("kv_set", [key, value](SqlDatabase& db) { kvSet(db, key, value); });
}

QCoro::Task<void> AppDbKv::localKvDelete(QString key)
{
    return run("kv_delete", [key](SqlDatabase& db) {
        ensureKv(db);
        db.exec(kDeleteKey, key);
    });
}

QCoro::Task<int64_t> AppDbKv::localKvCounterGet(QString key)
{
    auto get = localKvGet(std::move(key));
    co_return parseCounter(co_await std::move(get));
}

QCoro::Task<void> AppDbKv::localKvCounterInc(QString key)
{
    return run(
        "kv_counter_inc",
        [key](SqlDatabase& db) {
            ensureKv(db);
            db.exec(kCounterInc, key);
        },
        OnFailure::logAndSwallow);
}

QCoro::Task<QStringList> AppDbKv::localKvKeysWithPrefix(QString prefix)
{
    if (prefix.isEmpty()) {
        co_return QStringList{};
    }
    auto list = run("kv_keys_with_prefix", [prefix](SqlDatabase& db) {
        ensureKv(db);
        const QByteArray utf8 = prefix.toUtf8();
        QByteArray upper = prefixUpperBound(utf8);
        auto st = db.prepare(kKeysWithPrefix);
        st.bind(1, prefix);
        if (upper.isEmpty()) {
            upper = QByteArray(utf8.size() + 1, '\xFF');
        }
        st.bindTextBytes(2, upper);
        st.bind(3, static_cast<int64_t>(prefix.toUcs4().size()));
        QStringList out;
        while (st.step()) {
            if (!st.isNull(0)) {
                QString k = st.text(0);
                if (!k.isEmpty()) {
                    out << k;
                }
            }
        }
        return out;
    });
    co_return co_await std::move(list);
}

QCoro::Task<bool> AppDbKv::acquireDecryptLease(QString holder, int64_t nowMs, int64_t durationMs)
{
    if (holder.isEmpty() || holder.contains(QLatin1Char('|'))) {
        co_return false;
    }
    const QString value = holder + QLatin1Char('|') + QString::number(nowMs + durationMs);
    auto acquired = transact("decrypt_lease_acquire", [holder, value, nowMs](Txn& txn) {
        auto& db = txn.db();
        ensureKv(db);
        db.exec(kLeaseAcquire, QLatin1String(kDecryptLeaseKey), value, nowMs, holder);
        const QString stored = db.queryText(kSelectValue, QLatin1String(kDecryptLeaseKey)).value_or(QString());
        return stored.startsWith(holder + QLatin1Char('|'));
    });
    co_return co_await std::move(acquired);
}

QCoro::Task<void> AppDbKv::forceDecryptLease(int64_t nowMs)
{
    const QString value = QStringLiteral("main|") + QString::number(nowMs + kForcedLeaseMs);
    return run("decrypt_lease_force", [value](SqlDatabase& db) {
        ensureKv(db);
        db.exec(kLeaseForce, QLatin1String(kDecryptLeaseKey), value);
    });
}

QCoro::Task<void> AppDbKv::releaseDecryptLease(QString holder)
{
    return run(
        "decrypt_lease_release",
        [holder](SqlDatabase& db) {
            ensureKv(db);
            db.exec(kLeaseRelease, QLatin1String(kDecryptLeaseKey), holder);
        },
        OnFailure::logAndSwallow);
}

QCoro::Task<int> AppDbKv::resendBudgetAmnestyOnce(int64_t nowMs)
{
    // One transaction: either every budget is reset and the marker written,
    // or nothing is, and a later call tries again.
    return transact(
        "rsb_amnesty",
        [nowMs](Txn& txn) {
            auto& db = txn.db();
            ensureKv(db);
            if (!kvGet(db, QLatin1String(kAmnestyKey)).value_or(QString()).isEmpty()) {
                return 0;
            }
            std::vector<std::pair<QString, QString>> entries;
            {
                auto st = db.prepare("SELECT k, v FROM local_kv WHERE k LIKE 'rsb:%';");
                while (st.step()) {
                    entries.emplace_back(st.text(0), st.text(1));
                }
            }
            int reset = 0;
            for (const auto& [key, value] : entries) {
                const QStringList f = value.split(QLatin1Char('|'));
                bool ok = false;
                const qint64 count = f.value(0).toLongLong(&ok);
                if (!ok || count < 1) {
                    continue;
                }
                bool okFirst = false;
                qint64 firstUse = f.value(1).toLongLong(&okFirst);
                if (!okFirst) {
                    firstUse = 0;
                }
                if (firstUse < nowMs - kAmnestyWindowMs) {
                    continue;
                }
                const QString bonus = f.size() > 2 ? f.at(2) : QStringLiteral("0");
                kvSet(db, key, QStringLiteral("0|%1|%2").arg(firstUse).arg(bonus));
                ++reset;
            }
            kvSet(db, QLatin1String(kAmnestyKey), QString::number(nowMs));
            return reset;
        },
        OnFailure::logAndSwallow);
}

} // namespace quorvell
