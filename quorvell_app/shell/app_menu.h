#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>

#include <functional>

class QMenu;
class QMenuBar;
class QWidget;

namespace quorvell {

class AppLocalizations;

// What an item does besides calling its action: the editing commands act on
// the focused text field; the window commands on the main window.
enum class MenuRole { action, about, quit, fullScreen, minimize, zoom, undo, redo, cut, copy, paste, selectAll };

struct AppMenuItem {
    QString title;
    QKeySequence key; // empty: none
    MenuRole role = MenuRole::action;
    std::function<void()> action; // for MenuRole::action and a given about
};

struct AppMenu {
    QString title;
    QList<QList<AppMenuItem>> groups; // a separator between groups
};

// Callbacks the root hands in; one that is none removes its item (the root
// withholds them while locked or not yet set up).
struct AppMenuCallbacks {
    std::function<void()> onSettings;
    std::function<void()> onShortcuts;
    std::function<void()> onAbout;
    std::function<void()> onCheckUpdates;
    std::function<void()> openSite;
};

// The application's menus as plain data: application, Edit, View, Window,
// Help. Shortcut keys read Ctrl where the design says Command.
QList<AppMenu> menus(const AppLocalizations& texts, const AppMenuCallbacks& callbacks);

// Offers an editing command to the focused widget: a text field runs it;
// with nothing focused, or something that edits no text, nothing happens.
void editIntent(MenuRole role);

// The menus as Qt menus: items are owned by the returned menus.
QList<QMenu*> buildQMenus(const QList<AppMenu>& menus, QWidget* window);
// A menu bar where the desktop shows menus globally; else nothing (the
// title bar's menu button carries them).
bool desktopExportsGlobalMenu();

} // namespace quorvell
