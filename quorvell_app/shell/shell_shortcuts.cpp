// The window's keyboard shortcuts and what each does.

#include "shell/shell_shortcuts.h"

namespace quorvell {

const QList<ShellBinding>& shellBindings()
{
    static const QList<ShellBinding> bindings = [] {
        const auto ctrl = Qt::KeyboardModifiers(Qt::ControlModifier);
        const auto alt = Qt::KeyboardModifiers(Qt::AltModifier);
        const auto ctrlShift = Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier);
        const auto altShift = Qt::KeyboardModifiers(Qt::AltModifier | Qt::ShiftModifier);
        return QList<ShellBinding>{
            {Qt::Key_1, ctrl, ShellIntent::section, 0},
            {Qt::Key_2, ctrl, ShellIntent::section, 1},
            {Qt::Key_3, ctrl, ShellIntent::section, 2},
            {Qt::Key_4, ctrl, ShellIntent::section, 3},
            {Qt::Key_Comma, ctrl, ShellIntent::openSettings},
            {Qt::Key_Down, alt, ShellIntent::cycleChat, 1},
            {Qt::Key_Tab, ctrl, ShellIntent::cycleChat, 1},
            {Qt::Key_Up, alt, ShellIntent::cycleChat, -1},
            // Shift turns Tab into Backtab before the key reaches anyone.
            {Qt::Key_Backtab, ctrlShift, ShellIntent::cycleChat, -1},
            {Qt::Key_Down, altShift, ShellIntent::cycleUnread, 1},
            {Qt::Key_Up, altShift, ShellIntent::cycleUnread, -1},
            {Qt::Key_Down, ctrlShift, ShellIntent::cycleFolder, 1},
            {Qt::Key_Up, ctrlShift, ShellIntent::cycleFolder, -1},
            {Qt::Key_M, ctrlShift, ShellIntent::muteChat},
            {Qt::Key_Escape, Qt::NoModifier, ShellIntent::escape},
            {Qt::Key_Slash, ctrl, ShellIntent::shortcutsHelp},
            {Qt::Key_F, ctrl, ShellIntent::findInChat},
            {Qt::Key_K, ctrl, ShellIntent::openSpotlight},
        };
    }();
    return bindings;
}

std::optional<ShellBinding> matchShellShortcut(int key, Qt::KeyboardModifiers modifiers)
{
    modifiers &= ~Qt::KeypadModifier;
    if (key == Qt::Key_Tab && modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
        key = Qt::Key_Backtab; // some platforms keep Tab with Shift held
    }
    for (const auto& b : shellBindings()) {
        if (b.key == key && b.modifiers == modifiers) {
            return b;
        }
    }
    return std::nullopt;
}

namespace {
void bumpCounter(Observable<int64_t>& counter, int step)
{
    counter.set(counter.value() + step);
}
void runAction(const std::function<void()>& fn)
{
    if (fn) {
        auto copy = fn;
        copy();
    }
}
} // namespace

bool applyShellShortcut(DesktopShellState& state, const ShellActions& actions, int key, Qt::KeyboardModifiers modifiers)
{
    const auto b = matchShellShortcut(key, modifiers);
    if (!b) {
        return false;
    }
    switch (b->intent) {
    case ShellIntent::section:
        state._selectSection(static_cast<DesktopSection>(b->argument));
        break;
    case ShellIntent::openSettings:
        runAction(actions.openSettings);
        break;
    case ShellIntent::cycleChat:
        bumpCounter(state.chatCycle, b->argument);
        break;
    case ShellIntent::cycleUnread:
        bumpCounter(state.unreadCycle, b->argument);
        break;
    case ShellIntent::cycleFolder:
        bumpCounter(state.folderCycle, b->argument);
        break;
    case ShellIntent::muteChat:
        bumpCounter(state.muteChat, 1);
        break;
    case ShellIntent::escape:
        state.escape();
        break;
    case ShellIntent::shortcutsHelp:
        runAction(actions.showShortcutsHelp);
        break;
    case ShellIntent::findInChat:
        bumpCounter(state.findInChat, 1);
        break;
    case ShellIntent::openSpotlight:
        runAction(actions.openSpotlight);
        break;
    }
    return true;
}

} // namespace quorvell
