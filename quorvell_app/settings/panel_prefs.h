#pragma once

// The glass surfaces' two switches; both true until set. The settings service
// owns them (SettingsService::panelPrefs()) and sets them from its
// frosted-panel and translucent-card settings; the interface paints with them.

#include <QObject>

namespace quorvell {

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
