#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

namespace quorvell {

// First-in-first-out asynchronous lock per key: actions queued on one key run
// strictly one after another in call order, a failing action does not block
// the next, and different keys never wait for each other. Not re-entrant.
// Use on one thread (one runtime).
class KeyedAsyncLock {
public:
    template <class T>
    QCoro::Task<T> run(QString key, std::function<QCoro::Task<T>()> action)
    {
        std::shared_ptr<Gate> previous;
        auto it = _tails.find(key);
        if (it != _tails.end()) {
            previous = it->second;
        }
        auto mine = std::make_shared<Gate>();
        _tails[key] = mine;
        if (previous) {
            co_await Gate::Awaiter{previous};
        }
        Release release{this, key, mine};
        if constexpr (std::is_void_v<T>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }

    // Number of keys with a running or queued action.
    size_t activeKeys() const { return _tails.size(); }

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
            std::shared_ptr<Gate> gate;
            bool await_ready() const noexcept { return gate->open; }
            void await_suspend(std::coroutine_handle<> h) { gate->waiters.push_back(h); }
            void await_resume() const noexcept {}
        };
    };
    // Opens the action's gate however the action ends.
    struct Release {
        KeyedAsyncLock* self;
        QString key;
        std::shared_ptr<Gate> gate;
        Release(KeyedAsyncLock* s, QString k, std::shared_ptr<Gate> g) : self(s), key(std::move(k)), gate(std::move(g)) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        ~Release()
        {
            auto it = self->_tails.find(key);
            if (it != self->_tails.end() && it->second == gate) {
                self->_tails.erase(it);
            }
            gate->release();
        }
    };

    std::map<QString, std::shared_ptr<Gate>> _tails;
};

} // namespace quorvell
