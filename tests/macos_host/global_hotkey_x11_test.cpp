// The global hot key on a real (virtual) X server: run under xvfb-run with
// the xcb platform. Keys are pressed through the XTEST extension, as a
// keyboard would press them.
#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "global_hotkey_bridge.h"
#include "support/coro_test.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvell;
using quorvell::test::runTask;
using quorvell::test::spinUntil;

namespace {

xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply
        = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int i = 0; i < count * reply->keysyms_per_keycode && found == 0; ++i) {
        if (syms[i] == keysym) {
            found = xcb_keycode_t(setup->min_keycode + i / reply->keysyms_per_keycode);
        }
    }
    std::free(reply);
    return found;
}

// Sees a client message of one type reach this program's X connection.
class SentinelFilter final : public QAbstractNativeEventFilter {
public:
    xcb_atom_t type = XCB_NONE;
    int seen = 0;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType == "xcb_generic_event_t") {
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE
                && static_cast<const xcb_client_message_event_t*>(message)->type == type) {
                ++seen;
            }
        }
        return false;
    }
};

class HotKeyOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
        }
        // A second client on the same display: the "other program".
        other = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(other), 0);
        root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        bridge.attach(bus);
        bus.setMethodHandler(
            ChannelSide::logic, host_channels::kGlobalHotkey, [this](const MethodCall& call, ReplySink reply) {
                pressed += call.method == QLatin1String("pressed");
                reply.success();
            });
    }
    void TearDown() override
    {
        qApp->removeNativeEventFilter(&sentinel);
        if (other != nullptr) {
            xcb_disconnect(other);
        }
    }
    ChannelValue setEnabled(bool on)
    {
        return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kGlobalHotkey, QStringLiteral("setEnabled"),
                           ChannelMap{{"enabled", on}}))
            .value;
    }
    void key(xcb_keysym_t keysym, bool down)
    {
        xcb_test_fake_input(other, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycodeOf(other, keysym), XCB_CURRENT_TIME,
            XCB_NONE, 0, 0, 0);
    }
    // Control-Alt-S, with Caps Lock on when asked.
    void pressChord(bool capsLock = false)
    {
        if (capsLock) {
            key(0xffe5, true); // Caps_Lock toggles the lock on
            key(0xffe5, false);
        }
        key(0xffe3, true); // Control_L
        key(0xffe9, true); // Alt_L
        key(0x73, true); // s
        key(0x73, false);
        key(0xffe9, false);
        key(0xffe3, false);
        if (capsLock) {
            key(0xffe5, true);
            key(0xffe5, false);
        }
        xcb_flush(other);
    }

    // Proves that everything the other program did so far has reached this
    // program and been handled: the X server delivers its key events and a
    // client message sent after them in order, and two round trips on the
    // channel bus pass the two queued hops from the key event to "pressed".
    void settle(const QWidget& window)
    {
        if (sentinel.type == XCB_NONE) {
            const char name[] = "QUORVELL_TEST_SENTINEL";
            auto* reply = xcb_intern_atom_reply(other, xcb_intern_atom(other, 0, sizeof name - 1, name), nullptr);
            ASSERT_NE(reply, nullptr);
            sentinel.type = reply->atom;
            std::free(reply);
            qApp->installNativeEventFilter(&sentinel);
        }
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = xcb_window_t(window.winId());
        event.type = sentinel.type;
        const int before = sentinel.seen;
        xcb_send_event(other, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(other);
        ASSERT_TRUE(spinUntil([&] { return sentinel.seen > before; }));
        for (int i = 0; i < 2; ++i) {
            runTask(bus.invokeMethod(ChannelSide::logic, host_channels::kGlobalHotkey, QStringLiteral("probe")));
        }
    }

    SentinelFilter sentinel;
    xcb_connection_t* other = nullptr;
    xcb_window_t root = 0;
    ChannelBus bus;
    GlobalHotKeyBridge bridge;
    int pressed = 0;
};

} // namespace

TEST_F(HotKeyOnX11, PressingTheChordSendsPressedOnce)
{
    QWidget window;
    window.show();
    EXPECT_EQ(setEnabled(true), ChannelValue(true));
    EXPECT_EQ(setEnabled(true), ChannelValue(true)); // registered once
    pressChord();
    ASSERT_TRUE(spinUntil([&] { return pressed == 1; }));
    pressChord(true); // Caps Lock does not hide the chord
    ASSERT_TRUE(spinUntil([&] { return pressed == 2; }));
    settle(window);
    EXPECT_EQ(pressed, 2);

    EXPECT_EQ(setEnabled(false), ChannelValue(true));
    pressChord();
    settle(window);
    EXPECT_EQ(pressed, 2);
}

// Another program holding the chord: enabling answers false, and succeeds
// once that program lets go.
TEST_F(HotKeyOnX11, ChordHeldByAnotherProgram)
{
    const xcb_keycode_t s = keycodeOf(other, 0x73);
    ASSERT_EQ(xcb_request_check(other,
                  xcb_grab_key_checked(other, 1, root, GlobalHotKeyBridge::kChordModifiers, s, XCB_GRAB_MODE_ASYNC,
                      XCB_GRAB_MODE_ASYNC)),
        nullptr);
    EXPECT_EQ(setEnabled(true), ChannelValue(false));
    EXPECT_FALSE(bridge.isRegistered());
    ASSERT_EQ(
        xcb_request_check(other, xcb_ungrab_key_checked(other, s, root, GlobalHotKeyBridge::kChordModifiers)), nullptr);
    EXPECT_EQ(setEnabled(true), ChannelValue(true));
    // Now the other program is refused.
    xcb_generic_error_t* refused = xcb_request_check(other,
        xcb_grab_key_checked(
            other, 1, root, GlobalHotKeyBridge::kChordModifiers, s, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    EXPECT_NE(refused, nullptr);
    std::free(refused);
}
