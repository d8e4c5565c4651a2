#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "child_window_bridge.h"
#include "support/coro_test.h"
#include "support/private_dbus.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;
using quorvell::test::spinUntil;

namespace {

class ChildWindows : public ::testing::Test {
protected:
    explicit ChildWindows(QString platform = QGuiApplication::platformName())
        : bridge(&mainWindow, QDBusConnection(QString()), std::move(platform))
    {
        mainWindow.setGeometry(100, 80, 500, 400);
        mainWindow.show();
        bridge.attach(bus);
        bus.setMethodHandler(
            ChannelSide::logic, host_channels::kChildWindow, [this](const MethodCall& call, ReplySink reply) {
                if (call.method == QLatin1String("closeRequested")) {
                    closeRequests.push_back(call.args().textOr(QStringLiteral("id"), QString()));
                }
                reply.success();
            });
    }
    ChannelResult call(const char* method, ChannelValue args = {})
    {
        return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kChildWindow, method, std::move(args)));
    }
    ChannelResult callOn(const char* method, ChannelMap args)
    {
        args.insert(QStringLiteral("id"), QStringLiteral("direct-call"));
        return call(method, std::move(args));
    }
    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    ChannelBus bus;
    QWidget mainWindow;
    ChildWindowBridge bridge;
    std::vector<QString> closeRequests;
};

class ChildWindowsOnWayland : public ChildWindows {
protected:
    ChildWindowsOnWayland()
        : ChildWindows(QStringLiteral("wayland"))
    {
    }
};

} // namespace

TEST_F(ChildWindows, DispatchAndErrors)
{
    EXPECT_EQ(call("isSupported").value, ChannelValue(true));
    EXPECT_EQ(call("isScreenReaderRunning").value, ChannelValue(false));
    const ChannelError idRequired{"bad_args", QStringLiteral("id is required"), {}};
    const ChannelError noWindow{"no_window", QStringLiteral("no window with this id"), {}};
    struct Case {
        const char* method;
        ChannelValue args;
        std::optional<ChannelError> error;
        bool notImplemented = false;
    };
    const Case cases[] = {
        {"open", {}, idRequired},
        {"open", ChannelMap{{"id", ""}}, idRequired},
        {"show", ChannelMap{{"id", 4}}, idRequired},
        {"frobnicate", ChannelMap{}, idRequired},
        {"show", ChannelMap{{"id", "room-call"}}, noWindow},
        {"frobnicate", ChannelMap{{"id", "room-call"}}, noWindow},
        {"close", ChannelMap{{"id", "never-opened"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto r = call(c.method, c.args);
        if (c.error) {
            EXPECT_EQ(r.error, *c.error);
        } else {
            EXPECT_TRUE(r.isSuccess());
            EXPECT_TRUE(r.value.isNull());
        }
    }
    ASSERT_TRUE(callOn("open", {}).isSuccess());
    EXPECT_TRUE(callOn("frobnicate", {}).isNotImplemented());
}

TEST_F(ChildWindows, OpenShowAndReopen)
{
    const auto opened = callOn("open",
        ChannelMap{{"title", "Call"}, {"width", 300}, {"height", 200.0}, {"minWidth", 250}, {"minHeight", 150},
            {"notification", false}, {"slot", 0}, {"engineId", 1}});
    ASSERT_TRUE(opened.value.isInteger()) << opened.value.debugText().toStdString();
    const int64_t viewId = *opened.value.toInteger();
    ChildWindow* w = bridge.window(QStringLiteral("direct-call"));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bridge.viewForId(viewId), w->view());
    EXPECT_FALSE(w->isVisible()); // hidden until "show"
    EXPECT_EQ(w->size(), QSize(300, 200));
    EXPECT_EQ(w->minimumSize(), QSize(250, 150));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Call"));
    EXPECT_EQ(w->frameGeometry().center(), mainWindow.frameGeometry().center());
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    EXPECT_TRUE(callOn("show", {}).isSuccess());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->view()->size(), w->size());

    // Opening again answers the same view and changes nothing.
    EXPECT_EQ(
        callOn("open", ChannelMap{{"title", "Other"}, {"width", 900}, {"topmost", true}}).value, ChannelValue(viewId));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Call"));
    EXPECT_EQ(w->size(), QSize(300, 200));

    // A second window gets a view of its own, with the defaults.
    const auto other = call("open", ChannelMap{{"id", "room-call"}, {"topmost", true}});
    ASSERT_TRUE(other.value.isInteger());
    EXPECT_NE(*other.value.toInteger(), viewId);
    ChildWindow* room = bridge.window(QStringLiteral("room-call"));
    EXPECT_EQ(room->size(), QSize(420, 640).boundedTo(QSize(420, 640)));
    EXPECT_EQ(room->minimumSize(), QSize(320, 240));
    EXPECT_TRUE(room->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    EXPECT_TRUE(callOn("setTitle", ChannelMap{{"title", "Anna"}}).isSuccess());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Anna"));
    EXPECT_TRUE(callOn("setTitle", {}).isSuccess());
    EXPECT_EQ(w->windowTitle(), QString());
}

TEST_F(ChildWindows, PinFullScreenAndCorner)
{
    ASSERT_TRUE(callOn("open", ChannelMap{{"width", 300}, {"height", 200}}).isSuccess());
    ASSERT_TRUE(callOn("show", {}).isSuccess());
    ChildWindow* w = bridge.window(QStringLiteral("direct-call"));

    // Bottom-right corner of the available area, 16 in; slot 1 one window
    // height plus 10 higher.
    const QRect area = available();
    EXPECT_TRUE(callOn("placeAtCorner", ChannelMap{{"slot", 0}, {"ownMonitor", true}}).isSuccess());
    const QRect slot0 = w->frameGeometry();
    EXPECT_EQ(slot0.right(), area.right() - 16);
    EXPECT_EQ(slot0.bottom(), area.bottom() - 16);
    EXPECT_TRUE(callOn("placeAtCorner", ChannelMap{{"slot", 1.0}}).isSuccess());
    EXPECT_EQ(w->frameGeometry().topLeft(), slot0.topLeft() - QPoint(0, slot0.height() + 10));

    EXPECT_TRUE(callOn("setTopmost", ChannelMap{{"on", true}}).isSuccess());
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w->isVisible()); // still shown after the flag changed

    // Full screen drops the pin; a pin asked for meanwhile waits for the end.
    EXPECT_TRUE(callOn("setFullScreen", ChannelMap{{"on", true}}).isSuccess());
    EXPECT_TRUE(w->isFullScreen());
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(callOn("setTopmost", ChannelMap{{"on", true}}).isSuccess());
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const QRect fullFrame = w->geometry();
    EXPECT_TRUE(callOn("setSize", ChannelMap{{"width", 100}, {"height", 100}, {"minWidth", 50}, {"minHeight", 50}})
                    .isSuccess());
    EXPECT_EQ(w->geometry(), fullFrame); // in full screen "setSize" does nothing
    EXPECT_TRUE(callOn("setFullScreen", ChannelMap{{"on", true}}).isSuccess()); // same state: nothing
    EXPECT_TRUE(callOn("setFullScreen", ChannelMap{{"on", false}}).isSuccess());
    EXPECT_FALSE(w->isFullScreen());
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(callOn("setTopmost", {}).isSuccess()); // "on" missing: off
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    EXPECT_TRUE(callOn("minimize", {}).isSuccess());
    EXPECT_TRUE(w->isMinimized());
}

TEST_F(ChildWindows, SetSizeKeepsTheWindowOnScreen)
{
    ASSERT_TRUE(callOn("open", ChannelMap{{"width", 300}, {"height", 200}}).isSuccess());
    ASSERT_TRUE(callOn("show", {}).isSuccess());
    ChildWindow* w = bridge.window(QStringLiteral("direct-call"));
    const QPoint centre = w->frameGeometry().center();
    ASSERT_TRUE(callOn("setSize", ChannelMap{{"width", 360}, {"height", 240}, {"minWidth", 200}, {"minHeight", 100}})
                    .isSuccess());
    EXPECT_EQ(w->size(), QSize(360, 240));
    EXPECT_EQ(w->minimumSize(), QSize(200, 100));
    EXPECT_LE((w->frameGeometry().center() - centre).manhattanLength(), 2); // the centre stays

    const QRect area = available();
    ASSERT_TRUE(
        callOn("setSize", ChannelMap{{"width", area.width() + 500}, {"height", area.height() + 500}}).isSuccess());
    EXPECT_EQ(w->frameGeometry(), area);

    // A window partly off screen comes back inside.
    w->resize(200, 150);
    w->move(area.right() - 50, area.bottom() - 40);
    ASSERT_TRUE(callOn("setSize", ChannelMap{{"width", 200}, {"height", 150}}).isSuccess());
    EXPECT_TRUE(area.contains(w->frameGeometry())) << w->frameGeometry().x() << "," << w->frameGeometry().y();

    EXPECT_EQ(childWindowResizedFrame(QRect(0, 0, 100, 100), QSize(50, 50), QRect()), QRect(25, 25, 50, 50));
}

// The close button asks the logic; the window goes only on "close".
TEST_F(ChildWindows, CloseButtonAsksTheLogic)
{
    const auto opened = callOn("open", {});
    ASSERT_TRUE(callOn("show", {}).isSuccess());
    ChildWindow* w = bridge.window(QStringLiteral("direct-call"));
    for (int click = 1; click <= 2; ++click) {
        EXPECT_FALSE(w->close());
        ASSERT_TRUE(spinUntil([&] { return closeRequests.size() == size_t(click); }));
        EXPECT_TRUE(w->isVisible());
    }
    EXPECT_EQ(closeRequests, (std::vector<QString>{"direct-call", "direct-call"}));

    const QPointer<ChildWindow> gone(w);
    EXPECT_TRUE(callOn("close", {}).isSuccess());
    EXPECT_EQ(bridge.window(QStringLiteral("direct-call")), nullptr);
    EXPECT_EQ(bridge.viewForId(*opened.value.toInteger()), nullptr);
    EXPECT_TRUE(spinUntil([&] { return gone.isNull(); }));
    EXPECT_EQ(callOn("show", {}).error.code, QStringLiteral("no_window"));
    EXPECT_EQ(closeRequests.size(), 2u);
}

// The desktop's accessibility launcher, as far as the screen reader switch goes.
class FakeA11yStatus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool ScreenReaderEnabled READ screenReaderEnabled)
public:
    bool screenReaderEnabled() const { return enabled; }
    bool enabled = true;
};

TEST(ChildWindowBridge, AsksTheAccessibilityBusForTheScreenReader)
{
    test::PrivateDBus dbus;
    if (!dbus.ok()) {
        GTEST_SKIP() << dbus.why().toStdString();
    }
    QDBusConnection service = dbus.connect(QStringLiteral("a11y"));
    FakeA11yStatus status;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/a11y/bus"), &status, QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.a11y.Bus")));
    ChannelBus bus;
    ChildWindowBridge bridge(nullptr, dbus.connect(QStringLiteral("host")), QStringLiteral("xcb"));
    bridge.attach(bus);
    const auto ask = [&] {
        return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kChildWindow, "isScreenReaderRunning")).value;
    };
    EXPECT_EQ(ask(), ChannelValue(true));
    status.enabled = false;
    EXPECT_EQ(ask(), ChannelValue(false));
    service.unregisterService(QStringLiteral("org.a11y.Bus"));
    EXPECT_EQ(ask(), ChannelValue(false)); // nobody answers: not running
}

// The compositor places windows and keeps them on top by its own rules.
TEST_F(ChildWindowsOnWayland, PlacementAndPinAreRefused)
{
    ASSERT_TRUE(callOn("open", {}).isSuccess());
    EXPECT_EQ(callOn("placeAtCorner", {}).error.code, QStringLiteral("unsupported"));
    EXPECT_EQ(callOn("setTopmost", ChannelMap{{"on", true}}).error.code, QStringLiteral("unsupported"));
    EXPECT_TRUE(bridge.isPinned(QStringLiteral("direct-call"))); // the wish is kept
    EXPECT_TRUE(callOn("setTopmost", ChannelMap{{"on", false}}).isSuccess());
}

#include "child_window_bridge_test.moc"
