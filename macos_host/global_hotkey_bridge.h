#pragma once

#include "channels/channel_bus.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <vector>

struct xcb_connection_t;

// The modifier masks grabbed for the hot key's chord: the chord itself and
// the chord with Caps Lock, Num Lock (Mod2) and both, since an X server
// matches a grab only on the exact modifier state.
std::vector<uint16_t> globalHotKeyModifierVariants();

// "quorvell/global_hotkey": Control-Alt-S (the Linux form of Option-Command-S)
// grabbed on the X11 root window. Pressing it raises every normal window of
// the program and sends "pressed" to the logic. Wayland and the offscreen
// platform let no program grab keys: "setEnabled" true answers false there.
class GlobalHotKeyBridge final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // X11 modifier bits of the chord (ControlMask | Mod1Mask) and the keysym of "s".
    static constexpr uint16_t kChordModifiers = 0x0004 | 0x0008;
    static constexpr uint32_t kKeysym = 0x0073;

    explicit GlobalHotKeyBridge(QObject* parent = nullptr);
    ~GlobalHotKeyBridge() override;
    void attach(quorvell::ChannelBus& bus);

    bool registerHotKey();
    void unregisterHotKey();
    bool isRegistered() const { return _keycode != 0; }
    // What a press of the hot key does: raise the windows, tell the logic.
    void activate();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    xcb_connection_t* _connection = nullptr;
    uint32_t _root = 0;
    uint8_t _keycode = 0; // 0 while not registered
    bool _filterInstalled = false;
    QPointer<quorvell::ChannelBus> _bus;
};
