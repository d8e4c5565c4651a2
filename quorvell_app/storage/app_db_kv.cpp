// The local key-value table, counters and the cross-isolate decrypt lease.
#include "storage/app_db.h"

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

QCoro::Task<std::optional<QString>> AppDb::localKvGet(QString key)
{
    auto conn = _conn;
    auto fut1 = conn->run([key](SqlDatabase& db) { return kvGet(db, key); });
    co_return co_await fut1;
}

QCoro::Task<void> AppDb::localKvSet(QString key, QString value)
{
    auto conn = _conn;
    auto fut2 = conn->run([key, value](SqlDatabase& db) { kvSet(db, key, value); });
    co_await fut2;
}

QCoro::Task<void> AppDb::localKvDelete(QString key)
{
    auto conn = _conn;
    auto fut3 = conn->run([key](SqlDatabase& db) {
        ensureKv(db);
        db.exec(kDeleteKey, key);
    });
    co_await fut3;
}

QCoro::Task<int64_t> AppDb::localKvCounterGet(QString key)
{
    auto get = localKvGet(std::move(key));
    co_return parseCounter(co_await std::move(get));
}

QCoro::Task<void> AppDb::localKvCounterInc(QString key)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    auto conn = _conn;
    try {
        auto fut4 = conn->run([key](SqlDatabase& db) {
            ensureKv(db);
            db.exec(kCounterInc, key);
        });
        co_await fut4;
    } catch (const std::exception& e) {
        // A lost count is acceptable; a failing caller is not.
        if (!alive.expired()) {
            logSwallowed("kv_counter_inc_failed", e);
        }
    }
}

QCoro::Task<QStringList> AppDb::localKvKeysWithPrefix(QString prefix)
{
    if (prefix.isEmpty()) {
        co_return QStringList{};
    }
    auto conn = _conn;
    auto fut5 = conn->run([prefix](SqlDatabase& db) {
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
    co_return co_await fut5;
}

QCoro::Task<bool> AppDb::acquireDecryptLease(QString holder, int64_t nowMs, int64_t durationMs)
{
    if (holder.isEmpty() || holder.contains(QLatin1Char('|'))) {
        co_return false;
    }
    const QString value = holder + QLatin1Char('|') + QString::number(nowMs + durationMs);
    auto txnTask = runInTransaction([holder, value, nowMs](Txn& txn) {
        auto& db = txn.db();
        ensureKv(db);
        db.exec(kLeaseAcquire, QLatin1String(kDecryptLeaseKey), value, nowMs, holder);
        const QString stored = db.queryText(kSelectValue, QLatin1String(kDecryptLeaseKey)).value_or(QString());
        return stored.startsWith(holder + QLatin1Char('|'));
    });
    co_return co_await std::move(txnTask);
}

QCoro::Task<void> AppDb::forceDecryptLease(int64_t nowMs)
{
    auto conn = _conn;
    const QString value = QStringLiteral("main|") + QString::number(nowMs + kForcedLeaseMs);
    auto fut6 = conn->run([value](SqlDatabase& db) {
        ensureKv(db);
        db.exec(kLeaseForce, QLatin1String(kDecryptLeaseKey), value);
    });
    co_await fut6;
}

QCoro::Task<void> AppDb::releaseDecryptLease(QString holder)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    auto conn = _conn;
    try {
        auto fut7 = conn->run([holder](SqlDatabase& db) {
            ensureKv(db);
            db.exec(kLeaseRelease, QLatin1String(kDecryptLeaseKey), holder);
        });
        co_await fut7;
    } catch (const std::exception& e) {
        // The lease then runs out on its own.
        if (!alive.expired()) {
            logSwallowed("decrypt_lease_release_failed", e);
        }
    }
}

QCoro::Task<int> AppDb::resendBudgetAmnestyOnce(int64_t nowMs)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    try {
        // One transaction: either every budget is reset and the marker written,
        // or nothing is, and a later call tries again.
        auto txnTask = runInTransaction([nowMs](Txn& txn) {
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
        });
        co_return co_await std::move(txnTask);
    } catch (const std::exception& e) {
        if (!alive.expired()) {
            logSwallowed("rsb_amnesty_failed", e);
        }
        co_return 0;
    }
}

QCoro::Task<std::optional<QString>> AppDb::handshakeSigCapableKey(QString deviceId)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    try {
        auto get = localKvGet(QStringLiteral("hs_sig_capable:") + id);
        co_return co_await std::move(get);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> AppDb::handshakeSigCapableSet(QString deviceId, QString value)
{
    const QString id = deviceId.trimmed();
    const QString v = value.trimmed();
    if (id.isEmpty() || v.isEmpty()) {
        co_return;
    }
    auto set = localKvSet(QStringLiteral("hs_sig_capable:") + id, v);
    co_await std::move(set);
}

} // namespace quorvell
