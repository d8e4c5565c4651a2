// The application's menus as data, and as Qt menus.

#include "shell/app_menu.h"

#include "l10n/app_localizations.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>

namespace quorvell {

QList<AppMenu> menus(const AppLocalizations& t, const AppMenuCallbacks& cb)
{
    AppMenu app{QStringLiteral("Quorvell"), {}};
    if (cb.onAbout) {
        app.groups << QList<AppMenuItem>{{t.desktopSettingsAboutLabel(), {}, MenuRole::action, cb.onAbout}};
    } else {
        app.groups << QList<AppMenuItem>{{QStringLiteral("About Quorvell"), {}, MenuRole::about, {}}};
    }
    if (cb.onCheckUpdates) {
        app.groups << QList<AppMenuItem>{{t.desktopMenuCheckUpdates(), {}, MenuRole::action, cb.onCheckUpdates}};
    }
    if (cb.onSettings) {
        app.groups << QList<AppMenuItem>{
            {t.desktopMenuSettings(), QKeySequence(Qt::CTRL | Qt::Key_Comma), MenuRole::action, cb.onSettings}};
    }
    // No Services or Hide items: nothing on Linux provides them.
    app.groups << QList<AppMenuItem>{{QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), MenuRole::quit, {}}};

    AppMenu edit{t.desktopMenuEdit(),
        {{{t.desktopMenuUndo(), QKeySequence(Qt::CTRL | Qt::Key_Z), MenuRole::undo, {}},
             {t.desktopMenuRedo(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), MenuRole::redo, {}}},
            {{t.desktopMenuCut(), QKeySequence(Qt::CTRL | Qt::Key_X), MenuRole::cut, {}},
                {t.desktopMenuCopy(), QKeySequence(Qt::CTRL | Qt::Key_C), MenuRole::copy, {}},
                {t.desktopMenuPaste(), QKeySequence(Qt::CTRL | Qt::Key_V), MenuRole::paste, {}}},
            {{t.desktopMenuSelectAll(), QKeySequence(Qt::CTRL | Qt::Key_A), MenuRole::selectAll, {}}}}};
    AppMenu view{
        t.desktopMenuView(), {{{QStringLiteral("Full Screen"), QKeySequence(Qt::Key_F11), MenuRole::fullScreen, {}}}}};
    AppMenu window{t.desktopMenuWindow(),
        {{{QStringLiteral("Minimize"), {}, MenuRole::minimize, {}}, {QStringLiteral("Zoom"), {}, MenuRole::zoom, {}}}}};
    QList<AppMenuItem> help;
    if (cb.onShortcuts) {
        help << AppMenuItem{t.desktopSettingsShortcutsLabel(), QKeySequence(Qt::CTRL | Qt::Key_Slash), MenuRole::action,
            cb.onShortcuts};
    }
    help << AppMenuItem{t.desktopMenuWebsite(), {}, MenuRole::action, cb.openSite};
    AppMenu helpMenu{t.desktopMenuHelp(), {help}};
    return {app, edit, view, window, helpMenu};
}

void editIntent(MenuRole role)
{
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) {
        return;
    }
    const char* slot = nullptr;
    switch (role) {
    case MenuRole::undo:
        slot = "undo";
        break;
    case MenuRole::redo:
        slot = "redo";
        break;
    case MenuRole::cut:
        slot = "cut";
        break;
    case MenuRole::copy:
        slot = "copy";
        break;
    case MenuRole::paste:
        slot = "paste";
        break;
    case MenuRole::selectAll:
        slot = "selectAll";
        break;
    default:
        return;
    }
    // The text widgets (line edits, text edits) have these as slots; other
    // widgets do not, and then nothing happens.
    const QByteArray signature = QByteArray(slot) + "()";
    if (focus->metaObject()->indexOfSlot(signature.constData()) >= 0) {
        QMetaObject::invokeMethod(focus, slot);
    }
}

bool desktopExportsGlobalMenu()
{
    QMenuBar probe;
    return probe.isNativeMenuBar() && !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")
        && QGuiApplication::platformName() != QLatin1String("offscreen");
}

namespace {

void runRole(const AppMenuItem& item, QWidget* window)
{
    switch (item.role) {
    case MenuRole::action:
    case MenuRole::about:
        if (item.action) {
            item.action();
        }
        break;
    case MenuRole::quit:
        if (window != nullptr) {
            window->close(); // the root decides between hiding and quitting
        }
        break;
    case MenuRole::fullScreen:
        if (window != nullptr) {
            window->isFullScreen() ? window->showNormal() : window->showFullScreen();
        }
        break;
    case MenuRole::minimize:
        if (window != nullptr) {
            window->showMinimized();
        }
        break;
    case MenuRole::zoom:
        if (window != nullptr) {
            window->isMaximized() ? window->showNormal() : window->showMaximized();
        }
        break;
    default:
        editIntent(item.role);
        break;
    }
}

} // namespace

QList<QMenu*> buildQMenus(const QList<AppMenu>& menus, QWidget* window)
{
    QList<QMenu*> out;
    for (const auto& m : menus) {
        auto* menu = new QMenu(m.title, window);
        for (int g = 0; g < m.groups.size(); ++g) {
            if (g > 0) {
                menu->addSeparator();
            }
            for (const auto& item : m.groups[g]) {
                if (item.role == MenuRole::about && !item.action) {
                    continue; // no about panel of the system here
                }
                QAction* a = menu->addAction(item.title);
                // Shown, not bound: the window's own shortcuts and the focused
                // field handle the keys.
                a->setShortcut(item.key);
                a->setShortcutContext(Qt::WidgetShortcut);
                QObject::connect(a, &QAction::triggered, menu, [item, window] { runRole(item, window); });
            }
        }
        out << menu;
    }
    return out;
}

} // namespace quorvell
