#pragma once

#include "shell/desktop_shell_state.h"

#include <QList>
#include <Qt>

#include <functional>
#include <optional>

namespace quorvell {

enum class ShellIntent {
    section,
    openSettings,
    cycleChat,
    cycleUnread,
    cycleFolder,
    muteChat,
    escape,
    shortcutsHelp,
    findInChat,
    openSpotlight,
};

// One key binding of the window. The design's Command is Ctrl here and
// Option is Alt, so its Command and Control pairs are one binding each.
// A binding needs exactly its modifiers (the keypad flag aside); held keys
// repeat it.
struct ShellBinding {
    int key;
    Qt::KeyboardModifiers modifiers;
    ShellIntent intent;
    int argument = 0; // the section index, or the cycle's step
};

const QList<ShellBinding>& shellBindings();
std::optional<ShellBinding> matchShellShortcut(int key, Qt::KeyboardModifiers modifiers);

// What the shortcuts reach beyond the shell's own state.
struct ShellActions {
    std::function<void()> openSettings;
    std::function<void()> openSpotlight;
    std::function<void()> showShortcutsHelp;
};

// Applies the binding of key and modifiers, if any; true when one matched.
bool applyShellShortcut(
    DesktopShellState& state, const ShellActions& actions, int key, Qt::KeyboardModifiers modifiers);

} // namespace quorvell
