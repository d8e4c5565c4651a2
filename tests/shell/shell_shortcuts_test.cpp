// Every window binding as key -> effect.

#include "core/scheduler.h"
#include "shell/shell_shortcuts.h"

#include <QKeySequence>

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

// What a key did, in words: the section, the counters that moved, the
// actions called.
QString effectOf(int key, Qt::KeyboardModifiers mods, bool detailsOpen = false)
{
    ManualScheduler scheduler;
    DesktopShellState state(DesktopSection::chats, scheduler, nullptr);
    if (detailsOpen) {
        state._setDetails(true);
    }
    QStringList said;
    ShellActions actions{[&] { said << QStringLiteral("settings"); }, [&] { said << QStringLiteral("spotlight"); },
        [&] { said << QStringLiteral("help"); }};
    if (!applyShellShortcut(state, actions, key, mods)) {
        return QStringLiteral("-");
    }
    if (state.section() != DesktopSection::chats) {
        said << toText(state.section());
    }
    const std::pair<const char*, const Observable<int64_t>*> counters[]
        = {{"find", &state.findInChat}, {"chat", &state.chatCycle}, {"unread", &state.unreadCycle},
            {"folder", &state.folderCycle}, {"mute", &state.muteChat}, {"close", &state.closeChat}};
    for (const auto& [name, counter] : counters) {
        if (counter->value() != 0) {
            said << QStringLiteral("%1%2%3")
                        .arg(QLatin1String(name), counter->value() > 0 ? "+" : "")
                        .arg(counter->value());
        }
    }
    if (detailsOpen && !state.detailsOpen()) {
        said << QStringLiteral("details closed");
    }
    return said.join(' ');
}

} // namespace

TEST(ShellShortcuts, EveryBindingAsKeyToEffect)
{
    const auto C = Qt::KeyboardModifiers(Qt::ControlModifier);
    const auto A = Qt::KeyboardModifiers(Qt::AltModifier);
    const auto CS = Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier);
    const auto AS = Qt::KeyboardModifiers(Qt::AltModifier | Qt::ShiftModifier);
    const auto none = Qt::KeyboardModifiers();
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        const char* effect;
    } cases[] = {
        {Qt::Key_1, C, ""}, // chats already shown: nothing changes
        {Qt::Key_2, C, "rooms"},
        {Qt::Key_3, C, "calls"},
        {Qt::Key_4, C, "contacts"},
        {Qt::Key_4, C | Qt::KeypadModifier, "contacts"},
        {Qt::Key_Comma, C, "settings"},
        {Qt::Key_Down, A, "chat+1"},
        {Qt::Key_Tab, C, "chat+1"},
        {Qt::Key_Up, A, "chat-1"},
        {Qt::Key_Backtab, CS, "chat-1"},
        {Qt::Key_Tab, CS, "chat-1"},
        {Qt::Key_Down, AS, "unread+1"},
        {Qt::Key_Up, AS, "unread-1"},
        {Qt::Key_Down, CS, "folder+1"},
        {Qt::Key_Up, CS, "folder-1"},
        {Qt::Key_M, CS, "mute+1"},
        {Qt::Key_Escape, none, "close+1"},
        {Qt::Key_Slash, C, "help"},
        {Qt::Key_F, C, "find+1"},
        {Qt::Key_K, C, "spotlight"},
        // Exactly the listed modifiers.
        {Qt::Key_2, CS, "-"},
        {Qt::Key_K, C | Qt::AltModifier, "-"},
        {Qt::Key_Escape, Qt::KeyboardModifiers(Qt::ShiftModifier), "-"},
        {Qt::Key_M, C, "-"},
        {Qt::Key_Down, none, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effectOf(c.key, c.mods), QString::fromLatin1(c.effect))
            << QKeySequence(c.key | c.mods.toInt()).toString().toStdString();
    }
    EXPECT_EQ(effectOf(Qt::Key_Escape, none, true), QStringLiteral("details closed"));
}
