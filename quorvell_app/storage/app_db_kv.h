#pragma once

#include "storage/app_db_area.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

// The local key-value table (local_kv), counters kept in it, the decrypt
// lease that keeps two runtimes from running ratchet decryption at once, and
// the one-time resend budget amnesty.
class AppDbKv : public AppDbArea {
public:
    static constexpr const char* kDecryptLeaseKey = "decrypt_lease_v1";
    static constexpr int64_t kForcedLeaseMs = 30'000;

    explicit AppDbKv(AppDb& db)
        : AppDbArea(db)
    {
    }

    QCoro::Task<std::optional<QString>> localKvGet(QString key);
    QCoro::Task<void> localKvSet(QString key, QString value);
    QCoro::Task<void> localKvDelete(QString key);
    // The value read as a decimal integer; 0 when absent or not a number.
    QCoro::Task<int64_t> localKvCounterGet(QString key);
    // Never fails: a lost count is acceptable, a failing caller is not.
    QCoro::Task<void> localKvCounterInc(QString key);
    QCoro::Task<QStringList> localKvKeysWithPrefix(QString prefix);

    QCoro::Task<bool> acquireDecryptLease(QString holder, int64_t nowMs, int64_t durationMs);
    QCoro::Task<void> forceDecryptLease(int64_t nowMs);
    // Never fails: the lease then runs out on its own.
    QCoro::Task<void> releaseDecryptLease(QString holder);

    // The number of budgets reset; 0 after the first success and on failure.
    QCoro::Task<int> resendBudgetAmnestyOnce(int64_t nowMs);
};

} // namespace quorvell
