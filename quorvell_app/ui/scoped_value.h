#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <any>
#include <functional>
#include <map>
#include <optional>

namespace quorvell {

// Names one kind of value that a widget hands down to its subtree (the
// colour set, the settings scope, whether tickers run). Keys are constants:
//     inline const ScopeKey<bool> kTickerMode{"ticker_mode"};
class ScopeKeyBase {
public:
    explicit constexpr ScopeKeyBase(const char* name)
        : _name(name)
    {
    }
    ScopeKeyBase(const ScopeKeyBase&) = delete;
    ScopeKeyBase& operator=(const ScopeKeyBase&) = delete;
    const char* name() const { return _name; }

private:
    const char* _name;
};

template <class T> class ScopeKey : public ScopeKeyBase {
public:
    using ScopeKeyBase::ScopeKeyBase;
};

namespace scope_detail {

// The values a widget provides, kept on the widget as a child object.
class ScopeNode : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::map<const ScopeKeyBase*, std::any> values;
};

ScopeNode* nodeOf(const QWidget* widget, bool create);
const std::any* find(const QWidget* from, const ScopeKeyBase* key);
// Tells every watcher of `key` in at's subtree (at included) to look again.
void notify(QWidget* at, const ScopeKeyBase* key);

class ScopeWatchBase : public QObject {
    Q_OBJECT
public:
    ScopeWatchBase(QWidget* widget, const ScopeKeyBase* key);
    virtual void recheck() = 0;
    const ScopeKeyBase* key() const { return _key; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    QWidget* widget() const { return static_cast<QWidget*>(parent()); }

private:
    const ScopeKeyBase* _key;
};

template <class T> class ScopeWatch final : public ScopeWatchBase {
public:
    ScopeWatch(QWidget* widget, const ScopeKey<T>& key, std::function<void(const std::optional<T>&)> onChange)
        : ScopeWatchBase(widget, &key)
        , _onChange(std::move(onChange))
    {
        _last = current();
    }
    void recheck() override
    {
        auto now = current();
        if (now != _last) {
            _last = now;
            _onChange(now);
        }
    }

private:
    std::optional<T> current() const
    {
        const std::any* v = find(widget(), key());
        return v != nullptr ? std::optional<T>(std::any_cast<const T&>(*v)) : std::nullopt;
    }
    std::function<void(const std::optional<T>&)> _onChange;
    std::optional<T> _last;
};

} // namespace scope_detail

// Values looked up through the parent chain: a widget provides a value for
// its whole subtree, and the nearest provider (the widget itself first)
// wins. Watchers hear when the value they resolve to changes: a provider
// sets a different value, a nearer provider appears or goes, or the watched
// widget moves to another parent. Use on the interface thread.
namespace scope {

template <class T> void provide(QWidget* at, const ScopeKey<T>& key, T value)
{
    auto* node = scope_detail::nodeOf(at, true);
    auto it = node->values.find(&key);
    if (it != node->values.end() && std::any_cast<const T&>(it->second) == value) {
        return;
    }
    node->values[&key] = std::move(value);
    scope_detail::notify(at, &key);
}

template <class T> void remove(QWidget* at, const ScopeKey<T>& key)
{
    auto* node = scope_detail::nodeOf(at, false);
    if (node != nullptr && node->values.erase(&key) != 0) {
        scope_detail::notify(at, &key);
    }
}

template <class T> std::optional<T> lookup(const QWidget* from, const ScopeKey<T>& key)
{
    const std::any* v = scope_detail::find(from, &key);
    return v != nullptr ? std::optional<T>(std::any_cast<const T&>(*v)) : std::nullopt;
}

template <class T> T of(const QWidget* from, const ScopeKey<T>& key, T fallback)
{
    return lookup(from, key).value_or(std::move(fallback));
}

// Calls onChange with the new resolved value each time it changes; stops
// with the widget (the watch is its child object) or when the returned
// object is deleted.
template <class T>
QObject* watch(QWidget* widget, const ScopeKey<T>& key, std::function<void(const std::optional<T>&)> onChange)
{
    return new scope_detail::ScopeWatch<T>(widget, key, std::move(onChange));
}

} // namespace scope

// Whether tickers in a subtree run; the route stack turns it off under a
// covering route.
inline const ScopeKey<bool> kTickerMode{"ticker_mode"};

} // namespace quorvell
