#pragma once

// The least the controller needs of services whose subsystems are not in the
// tree yet. Each seam names what the controller calls; the subsystem that
// comes later implements it (or adapts its own class to it) and the
// controller keeps calling the same names.

#include "connectivity/relay_session.h"

#include <QObject>

#include <qcoro/qcorotask.h>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

// The glass surfaces' two switches; both true until set. The controller owns
// them (AppController::panelPrefs()) and sets them from its frosted-panel and
// translucent-card settings.
class PanelPrefs : public QObject {
    Q_OBJECT
public:
    bool frostedEnabled() const { return _frosted; }
    bool translucentCards() const { return _translucent; }
    void setFrostedEnabled(bool value);
    void setTranslucentCards(bool value);

Q_SIGNALS:
    void changed();

private:
    bool _frosted = true;
    bool _translucent = true;
};

} // namespace quorvell
