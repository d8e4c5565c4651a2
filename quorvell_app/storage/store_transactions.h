#pragma once

#include "storage/app_db.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvell {

// The transaction side of a small store interface: the body runs on the
// store thread in one transaction over the store's connection, with the
// areas' static operations on the Txn it gets; it commits when the body
// returns and rolls back and passes the failure on when it throws.
class StoreTransactions {
public:
    virtual ~StoreTransactions() = default;

    template <class F> auto runInTransaction(F action) -> QCoro::Task<std::invoke_result_t<F&, AppDb::Txn&>>
    {
        using R = std::invoke_result_t<F&, AppDb::Txn&>;
        if constexpr (std::is_void_v<R>) {
            return inTransaction(std::function<void(AppDb::Txn&)>(std::move(action)));
        } else {
            return _runReturning<R>(std::move(action));
        }
    }

    // A scope while which the jobs this store starts commit without their
    // own sync (AppDb::DeferredSync); an empty scope for a store that has
    // no such commits.
    virtual AppDb::DeferredSync deferSync() { return AppDb::DeferredSync(nullptr); }

protected:
    StoreTransactions() = default;
    StoreTransactions(const StoreTransactions&) = default;
    StoreTransactions& operator=(const StoreTransactions&) = default;

    virtual QCoro::Task<void> inTransaction(std::function<void(AppDb::Txn&)> body) = 0;

private:
    // The answer is made on the store thread and read here once the
    // transaction has committed.
    template <class R, class F> QCoro::Task<R> _runReturning(F action)
    {
        auto out = std::make_shared<std::optional<R>>();
        std::function<void(AppDb::Txn&)> body
            = [out, action = std::move(action)](AppDb::Txn& txn) mutable { out->emplace(action(txn)); };
        // Closures stay out of co_await expressions: GCC 12 may destroy them twice.
        auto run = inTransaction(std::move(body));
        co_await std::move(run);
        co_return std::move(**out);
    }
};

} // namespace quorvell
