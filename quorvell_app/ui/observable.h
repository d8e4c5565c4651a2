#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace quorvell {

// A value with change listeners, for state that plain classes hand to the
// interface (a strip's position, whether effects may run). Listeners run
// on the setter's thread, after the value changed, in the order they were
// added; setting the value it already has tells nobody.
template <class T> class Observable {
public:
    using ListenerId = uint64_t;

    Observable() = default;
    explicit Observable(T initial)
        : _value(std::move(initial))
    {
    }
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return _value; }
    void set(T value)
    {
        if (value == _value) {
            return;
        }
        _value = std::move(value);
        // A listener may add or remove listeners: walk a copy of the ids and
        // skip those removed meanwhile.
        std::vector<ListenerId> ids;
        ids.reserve(_listeners.size());
        for (const auto& [id, fn] : _listeners) {
            ids.push_back(id);
        }
        for (ListenerId id : ids) {
            auto it = _listeners.find(id);
            if (it != _listeners.end()) {
                auto fn = it->second;
                fn(_value);
            }
        }
    }
    ListenerId addListener(std::function<void(const T&)> fn)
    {
        const ListenerId id = _next++;
        _listeners.emplace(id, std::move(fn));
        return id;
    }
    void removeListener(ListenerId id) { _listeners.erase(id); }
    size_t listenerCount() const { return _listeners.size(); }

private:
    T _value{};
    std::map<ListenerId, std::function<void(const T&)>> _listeners;
    ListenerId _next = 1;
};

// A listenable fraction: a position between whole steps (the strip's page
// position, 0 .. pages - 1, moving continuously during a drag).
using ListenableFraction = Observable<double>;

} // namespace quorvell
