#include "ui/scoped_value.h"

#include <QVariant>

namespace quorvell::scope_detail {

namespace {
constexpr const char* kNodeProperty = "_quorvell_scope_node";
}

ScopeNode* nodeOf(const QWidget* widget, bool create)
{
    const QVariant v = widget->property(kNodeProperty);
    if (v.isValid()) {
        return static_cast<ScopeNode*>(v.value<QObject*>());
    }
    if (!create) {
        return nullptr;
    }
    auto* w = const_cast<QWidget*>(widget);
    auto* node = new ScopeNode(w);
    w->setProperty(kNodeProperty, QVariant::fromValue<QObject*>(node));
    return node;
}

const std::any* find(const QWidget* from, const ScopeKeyBase* key)
{
    for (const QWidget* w = from; w != nullptr; w = w->parentWidget()) {
        if (auto* node = nodeOf(w, false)) {
            auto it = node->values.find(key);
            if (it != node->values.end()) {
                return &it->second;
            }
        }
    }
    return nullptr;
}

void notify(QWidget* at, const ScopeKeyBase* key)
{
    // A watcher's callback may delete other watchers: hold them by guard.
    QList<QPointer<ScopeWatchBase>> watches;
    for (auto* w : at->findChildren<ScopeWatchBase*>()) {
        watches << w;
    }
    for (const auto& w : watches) {
        if (w && w->key() == key) {
            w->recheck();
        }
    }
}

ScopeWatchBase::ScopeWatchBase(QWidget* widget, const ScopeKeyBase* key)
    : QObject(widget)
    , _key(key)
{
    widget->installEventFilter(this);
}

bool ScopeWatchBase::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parent() && event->type() == QEvent::ParentChange) {
        recheck();
    }
    return false;
}

} // namespace quorvell::scope_detail
