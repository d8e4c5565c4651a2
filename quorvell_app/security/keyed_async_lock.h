#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quorvell {

// First-in-first-out asynchronous lock per key: actions queued on one key run
// strictly one after another in call order, a failing action does not block
// the next, and different keys never wait for each other. Not re-entrant.
// Use on one thread (one runtime).
class KeyedAsyncLock {
public:
    KeyedAsyncLock() = default;
    KeyedAsyncLock(const KeyedAsyncLock&) = delete;
    KeyedAsyncLock& operator=(const KeyedAsyncLock&) = delete;

    template <class T> QCoro::Task<T> run(QString key, std::function<QCoro::Task<T>()> action)
    {
        // The queue is shared with every running action, so an action that
        // ends after the lock's owner is gone still finds it.
        std::shared_ptr<Tails> tails = _tails;
        std::shared_ptr<Gate> previous;
        auto it = tails->find(key);
        if (it != tails->end()) {
            previous = it->second;
        }
        auto mine = std::make_shared<Gate>();
        (*tails)[key] = mine;
        if (previous) {
            // The awaiter holds a plain pointer: `previous` keeps the gate
            // alive, and no temporary with a destructor sits in the co_await.
            co_await Gate::Awaiter(previous.get());
        }
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await action();
                result.emplace(true);
            } else {
                result.emplace(co_await action());
            }
        } catch (...) {
            error = std::current_exception();
        }
        _finish(*tails, key, mine);
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*result);
        }
    }

    // Number of keys with a running or queued action.
    size_t activeKeys() const { return _tails->size(); }

private:
    struct Gate {
        bool open = false;
        std::vector<std::coroutine_handle<>> waiters;
        void release()
        {
            open = true;
            auto w = std::move(waiters);
            for (auto h : w) {
                h.resume();
            }
        }
        struct Awaiter {
            Gate* gate;
            explicit Awaiter(Gate* g)
                : gate(g)
            {
            }
            bool await_ready() const noexcept { return gate->open; }
            void await_suspend(std::coroutine_handle<> h) { gate->waiters.push_back(h); }
            void await_resume() const noexcept { }
        };
    };

    using Tails = std::map<QString, std::shared_ptr<Gate>>;

    // Opens the action's gate however the action ended, letting the next
    // queued action of the key run.
    static void _finish(Tails& tails, const QString& key, const std::shared_ptr<Gate>& gate)
    {
        auto it = tails.find(key);
        if (it != tails.end() && it->second == gate) {
            tails.erase(it);
        }
        gate->release();
    }

    std::shared_ptr<Tails> _tails = std::make_shared<Tails>();
};

} // namespace quorvell
