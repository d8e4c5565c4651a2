#pragma once

#include "channels/channel_bus.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

// The text a badge shows for an unread count: nothing for 0 or less, the
// number up to 99, "99+" above.
QString dockBadgeLabel(int64_t count);

// "quorvell/dock_badge": Linux docks and task bars read the unread count from
// the launcher-entry signal (com.canonical.Unity.LauncherEntry "Update") on
// the session bus, keyed by the program's desktop entry. The signal carries a
// number, not a text: docks draw the number themselves, so a count above 99
// is sent as it is and the dock decides how to shorten it.
class DockBadgeBridge final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDesktopEntryUri = "application://quorvell.desktop";
    static constexpr const char* kObjectPath = "/com/quorvell/LauncherEntry";

    explicit DockBadgeBridge(QDBusConnection sessionBus, QObject* parent = nullptr);
    void attach(quorvell::ChannelBus& bus);
    // Shows `count` by the label rule; any thread.
    void apply(int64_t count);
    // The label last applied (empty: no badge).
    QString label() const { return _label; }

private:
    QDBusConnection _sessionBus;
    QString _label;
};
