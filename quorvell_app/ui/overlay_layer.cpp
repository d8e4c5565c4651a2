#include "ui/overlay_layer.h"

#include <QChildEvent>
#include <QEvent>

#include <algorithm>

namespace quorvell {

namespace {
constexpr const char* kLayerName = "quorvell_overlay_layer";
}

OverlayLayer* OverlayLayer::of(QWidget* widget)
{
    QWidget* window = widget->window();
    if (auto* layer = window->findChild<OverlayLayer*>(QString::fromLatin1(kLayerName), Qt::FindDirectChildrenOnly)) {
        return layer;
    }
    return new OverlayLayer(window);
}

OverlayLayer::OverlayLayer(QWidget* window)
    : QObject(window)
    , _window(window)
{
    setObjectName(QString::fromLatin1(kLayerName));
    window->installEventFilter(this);
}

void OverlayLayer::insert(QWidget* entry, int z, bool passThrough, bool fillWindow)
{
    entry->setParent(_window);
    entry->setAttribute(Qt::WA_TransparentForMouseEvents, passThrough);
    if (fillWindow) {
        entry->setGeometry(_window->rect());
    }
    _entries.push_back({entry, z, passThrough, fillWindow, _next++});
    std::stable_sort(_entries.begin(), _entries.end(),
        [](const Entry& a, const Entry& b) { return a.z != b.z ? a.z < b.z : a.order < b.order; });
    entry->show();
    _restack();
}

void OverlayLayer::remove(QWidget* entry)
{
    _entries.erase(
        std::remove_if(_entries.begin(), _entries.end(), [entry](const Entry& e) { return e.widget == entry; }),
        _entries.end());
    delete entry;
}

QList<QWidget*> OverlayLayer::entries() const
{
    QList<QWidget*> out;
    for (const auto& e : _entries) {
        if (e.widget) {
            out << e.widget;
        }
    }
    return out;
}

QWidget* OverlayLayer::entryAt(const QPoint& pos) const
{
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        QWidget* w = it->widget;
        if (w == nullptr || it->passThrough || !w->isVisible() || !w->geometry().contains(pos)) {
            continue;
        }
        const QPoint local = w->mapFrom(_window, pos);
        if (!w->mask().isEmpty() && !w->mask().contains(local)) {
            continue;
        }
        return w;
    }
    return nullptr;
}

void OverlayLayer::_restack()
{
    _restacking = true;
    for (const auto& e : _entries) {
        if (e.widget) {
            e.widget->raise();
        }
    }
    _restacking = false;
}

bool OverlayLayer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _window) {
        return false;
    }
    if (event->type() == QEvent::Resize) {
        for (const auto& e : _entries) {
            if (e.widget && e.fillWindow) {
                e.widget->setGeometry(_window->rect());
            }
        }
    } else if (event->type() == QEvent::ChildAdded && !_restacking) {
        auto* child = static_cast<QChildEvent*>(event)->child();
        const bool isEntry
            = std::any_of(_entries.begin(), _entries.end(), [child](const Entry& e) { return e.widget == child; });
        if (!isEntry && child->isWidgetType()) {
            // Content added after the entries stays beneath them.
            QMetaObject::invokeMethod(
                this, [this] { _restack(); }, Qt::QueuedConnection);
            _restack();
        }
    }
    return false;
}

} // namespace quorvell
