#pragma once

#include "core/change_hub.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace quorvell {

// Hands the change hub's events to one widget. onChanges runs on the
// interface thread with the changes whose topic (`what`) the widget asked
// for (all when `whats` is empty), and the widget re-reads what they name;
// it is never called with an empty list. While the
// widget is hidden (itself, an ancestor, or a route covering it) the
// matching changes are gathered and handed over in one call when it shows
// again, so hidden screens re-read nothing. A child object of the widget:
// it stops with the widget, or when deleted.
class ChangeListener : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QList<Change>& changes)>;

    ChangeListener(ChangeHub& hub, QWidget* widget, QStringList whats, Handler onChanges);

    // True while changes wait for the widget to show.
    bool hasPending() const { return !_pending.isEmpty(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _onChanged(const QList<Change>& changes);
    void _deliver();

    QWidget* _widget;
    QStringList _whats;
    Handler _onChanges;
    QList<Change> _pending;
    QSet<QString> _pendingKeys;
};

} // namespace quorvell
