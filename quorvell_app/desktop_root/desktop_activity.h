#pragma once

#include <QObject>

#include <cstdint>
#include <optional>

namespace quorvell {

class RuntimeContext;
class Scheduler;

// Whether the main window is shown and focused, and whether the person has
// been active lately: decorative animations run only while both the focus and
// the activity hold (`motionAllowed`), and pause 10 s after the last key,
// pointer or focus event. One per runtime (`of(ctx)`).
class DesktopActivity : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kAwakeMs = 10'000;
    // Pokes closer together than this only keep the running timer.
    static constexpr int64_t kPokeSpacingMs = 249;

    static DesktopActivity& of(RuntimeContext& ctx);
    ~DesktopActivity() override;

    bool visible() const { return _visible; }
    bool focused() const { return _focused; }
    bool awake() const { return _awake; }
    bool motionAllowed() const { return _focused && _awake; }

    void onShown() { _setVisible(true); }
    void onHidden() { _setVisible(false); }
    void onFocused();
    void onBlurred();
    // A key, pointer or focus event.
    void poke();

Q_SIGNALS:
    void visibleChanged(bool visible);
    void focusedChanged(bool focused);
    void motionAllowedChanged(bool allowed);

private:
    void _setVisible(bool visible);
    void _setAwake(bool awake);
    void _gates(bool wasAllowed);

    Scheduler* _scheduler = nullptr;
    std::optional<uint64_t> _idleTimer;
    int64_t _lastPokeMs = 0;
    bool _visible = true;
    bool _focused = true;
    bool _awake = true;
};

} // namespace quorvell
