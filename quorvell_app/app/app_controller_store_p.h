#pragma once

// The store checks of the controller's start-up and repairs, and its busy
// store retry; private to app/ (and the facade's tests).

#include "app/app_controller.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <type_traits>

namespace quorvell {

// The store answered that it is busy (locked by another connection).
bool isDbBusyError(const std::exception_ptr& error);
// The store file cannot be read with its passphrase, or is damaged: it may be
// set aside and a fresh one opened.
bool _isRecoverableDbOpenError(const std::exception_ptr& error);
// The keychain's item can never be decrypted again.
bool _isRecoverableSecureStorageError(const std::exception_ptr& error);
// A conversation of the demonstration data ("demo:…", "group:demo:…").
bool _isDemoConvoId(const QString& id);

template <class T> QCoro::Task<T> AppController::_retryDbBusy(std::function<QCoro::Task<T>()> action)
{
    Scheduler& scheduler = _ctx.scheduler();
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await action();
                co_return;
            } else {
                T result = co_await action();
                co_return result;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 5 || !isDbBusyError(failure)) {
            std::rethrow_exception(failure);
        }
        co_await scheduler.sleep(120 + 160 * attempt);
    }
}

} // namespace quorvell
