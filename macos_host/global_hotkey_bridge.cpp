#include "global_hotkey_bridge.h"

#include "channels/host_channels.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

constexpr uint16_t kCapsLock = XCB_MOD_MASK_LOCK;
constexpr uint16_t kNumLock = XCB_MOD_MASK_2;

xcb_connection_t* x11Connection()
{
    auto* app = qGuiApp;
    if (app == nullptr) {
        return nullptr;
    }
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The first key code whose mapping holds the keysym, or 0.
uint8_t keycodeFor(xcb_connection_t* c, uint32_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    if (reply == nullptr) {
        return 0;
    }
    uint8_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int perCode = reply->keysyms_per_keycode;
    for (int i = 0; i < count && found == 0; ++i) {
        for (int j = 0; j < perCode; ++j) {
            if (syms[i * perCode + j] == keysym) {
                found = static_cast<uint8_t>(setup->min_keycode + i);
                break;
            }
        }
    }
    std::free(reply);
    return found;
}

} // namespace

std::vector<uint16_t> globalHotKeyModifierVariants()
{
    const uint16_t chord = GlobalHotKeyBridge::kChordModifiers;
    return {chord, uint16_t(chord | kCapsLock), uint16_t(chord | kNumLock), uint16_t(chord | kCapsLock | kNumLock)};
}

GlobalHotKeyBridge::GlobalHotKeyBridge(QObject* parent)
    : QObject(parent)
{
}

GlobalHotKeyBridge::~GlobalHotKeyBridge()
{
    unregisterHotKey();
    if (_filterInstalled && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void GlobalHotKeyBridge::attach(quorvell::ChannelBus& bus)
{
    _bus = &bus;
    QPointer<GlobalHotKeyBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kGlobalHotkey,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (call.method != QLatin1String("setEnabled")) {
                reply.notImplemented();
            } else if (!self) {
                reply.error(QStringLiteral("gone"), QStringLiteral("bridge released"));
            } else if (call.args().boolOr(QStringLiteral("enabled"), false)) {
                reply.success(self->registerHotKey());
            } else {
                self->unregisterHotKey();
                reply.success(true);
            }
        });
}

bool GlobalHotKeyBridge::registerHotKey()
{
    if (isRegistered()) {
        return true;
    }
    xcb_connection_t* c = x11Connection();
    if (c == nullptr) {
        return false; // not an X11 session: no program may grab keys
    }
    const uint8_t keycode = keycodeFor(c, kKeysym);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (keycode == 0 || screen == nullptr) {
        return false;
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (const uint16_t modifiers : globalHotKeyModifierVariants()) {
        cookies.push_back(
            xcb_grab_key_checked(c, 1, screen->root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (const auto& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            refused = true; // another program holds the chord (BadAccess)
            std::free(error);
        }
    }
    if (refused) {
        for (const uint16_t modifiers : globalHotKeyModifierVariants()) {
            xcb_ungrab_key(c, keycode, screen->root, modifiers);
        }
        xcb_flush(c);
        return false;
    }
    _connection = c;
    _root = screen->root;
    _keycode = keycode;
    if (!_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        _filterInstalled = true;
    }
    return true;
}

void GlobalHotKeyBridge::unregisterHotKey()
{
    if (!isRegistered()) {
        return;
    }
    if (_connection == x11Connection()) {
        for (const uint16_t modifiers : globalHotKeyModifierVariants()) {
            xcb_ungrab_key(_connection, _keycode, _root, modifiers);
        }
        xcb_flush(_connection);
    }
    _keycode = 0;
    _connection = nullptr;
}

bool GlobalHotKeyBridge::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (!isRegistered() || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) {
        return false;
    }
    const auto* press = static_cast<const xcb_key_press_event_t*>(message);
    const uint16_t relevant = press->state & ~(kCapsLock | kNumLock);
    if (press->detail != _keycode || relevant != kChordModifiers) {
        return false;
    }
    QMetaObject::invokeMethod(this, &GlobalHotKeyBridge::activate, Qt::QueuedConnection);
    return true;
}

void GlobalHotKeyBridge::activate()
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        const Qt::WindowType type = window->type();
        if (!window->isVisible() || (type != Qt::Window && type != Qt::Dialog)) {
            continue; // tool windows, pop-ups and menus stay as they are
        }
        window->raise();
        window->requestActivate();
    }
    if (_bus) {
        _bus->send(quorvell::ChannelSide::logic, quorvell::host_channels::kGlobalHotkey, QStringLiteral("pressed"));
    }
}
