#pragma once

#include <memory>

namespace quorvell {

// Tells a coroutine whether the object it runs for still exists. The object
// owns a LifetimeGuard; the coroutine takes a token before it awaits and
// checks it after every co_await that can outlive the object:
//
//     auto alive = _lifetime.token();
//     auto value = co_await fetch();
//     if (!alive) {
//         co_return;
//     }
//     _value = value;
//
// For plain classes only: a QObject is checked with a QPointer instead. The
// guard and its tokens belong to the object's thread.
class LifetimeToken {
public:
    LifetimeToken() = default;
    bool alive() const { return !_flag.expired(); }
    explicit operator bool() const { return alive(); }

private:
    friend class LifetimeGuard;
    explicit LifetimeToken(std::weak_ptr<const char> flag)
        : _flag(std::move(flag))
    {
    }
    std::weak_ptr<const char> _flag;
};

class LifetimeGuard {
public:
    LifetimeGuard()
        : _flag(std::make_shared<const char>(0))
    {
    }
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    LifetimeToken token() const { return LifetimeToken(_flag); }
    // Ends the object's life for its tokens before its destructor finishes,
    // for a destructor that still has work to do.
    void expire() { _flag.reset(); }

private:
    std::shared_ptr<const char> _flag;
};

} // namespace quorvell
