// Dock badge, login item and global hot key bridges.
#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "dock_badge_bridge.h"
#include "global_hotkey_bridge.h"
#include "login_item_bridge.h"
#include "support/coro_test.h"
#include "support/private_dbus.h"

#include <QDBusMessage>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;
using quorvell::test::spinUntil;

namespace {

ChannelResult callSystemBridge(ChannelBus& bus, const char* channel, const char* method, ChannelValue args = {})
{
    return runTask(bus.invokeMethod(ChannelSide::host, channel, method, std::move(args)));
}

} // namespace

// Collects the launcher-entry signals seen on a bus.
class LauncherEntryListener : public QObject {
    Q_OBJECT
public:
    std::vector<QDBusMessage> seen;
public Q_SLOTS:
    void onUpdate(const QDBusMessage& message) { seen.push_back(message); }
};

TEST(DockBadgeBridge, LabelRule)
{
    const std::pair<int64_t, const char*> cases[]
        = {{-3, ""}, {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {12345, "99+"}};
    for (const auto& [count, label] : cases) {
        EXPECT_EQ(dockBadgeLabel(count), QString::fromLatin1(label)) << count;
    }
}

// The count reaches the session bus as the launcher-entry signal docks read;
// a count that is not a whole number, or missing, removes the badge.
TEST(DockBadgeBridge, SendsTheLauncherEntrySignal)
{
    test::PrivateDBus dbus;
    if (!dbus.ok()) {
        GTEST_SKIP() << dbus.why().toStdString();
    }
    QDBusConnection listenerBus = dbus.connect(QStringLiteral("dock-listener"));
    LauncherEntryListener listener;
    ASSERT_TRUE(listenerBus.connect(QString(), QString::fromLatin1(DockBadgeBridge::kObjectPath),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), &listener,
        SLOT(onUpdate(QDBusMessage))));
    test::PrivateDBus::flush(listenerBus);

    ChannelBus bus;
    DockBadgeBridge bridge(dbus.connect(QStringLiteral("dock-host")));
    bridge.attach(bus);
    struct Case {
        ChannelValue args;
        qint64 count;
        bool visible;
        const char* label;
    };
    const Case cases[] = {
        {ChannelMap{{"count", 7}}, 7, true, "7"},
        {ChannelMap{{"count", 250}}, 250, true, "99+"},
        {ChannelMap{{"count", 2.5}}, 0, false, ""},
        {ChannelMap{{"count", 4}}, 4, true, "4"},
        {ChannelMap{{"count", "9"}}, 0, false, ""},
        {ChannelValue(), 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.debugText().toStdString());
        const size_t before = listener.seen.size();
        auto r = callSystemBridge(bus, host_channels::kDockBadge, "set", c.args);
        ASSERT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value.isNull());
        EXPECT_EQ(bridge.label(), QString::fromLatin1(c.label));
        ASSERT_TRUE(spinUntil([&] { return listener.seen.size() > before; }));
        const QDBusMessage& m = listener.seen.back();
        ASSERT_EQ(m.arguments().size(), 2);
        EXPECT_EQ(m.arguments()[0].toString(), QString::fromLatin1(DockBadgeBridge::kDesktopEntryUri));
        const QVariantMap properties = qdbus_cast<QVariantMap>(m.arguments()[1]);
        EXPECT_EQ(properties.value(QStringLiteral("count")).toLongLong(), c.count);
        EXPECT_EQ(properties.value(QStringLiteral("count-visible")).toBool(), c.visible);
    }
    EXPECT_TRUE(callSystemBridge(bus, host_channels::kDockBadge, "clear").isNotImplemented());
}

TEST(LoginItemBridge, ExecValueQuotesThePath)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/quorvell", R"("/usr/bin/quorvell")"},
        {"/opt/My Apps/Quorvell", R"("/opt/My Apps/Quorvell")"},
        {"/tmp/a\"b$c`d", R"("/tmp/a\\"b\\$c\\`d")"},
        {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
        {"/tmp/100%", R"("/tmp/100%%")"},
    };
    for (const auto& [path, exec] : cases) {
        EXPECT_EQ(autostartExecValue(QString::fromUtf8(path)), QString::fromUtf8(exec)) << path;
    }
}

TEST(LoginItemBridge, AutostartEntryFollowsSetEnabled)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    ChannelBus bus;
    LoginItemBridge bridge(config.path(), QStringLiteral("/opt/Quorvell App/quorvell"));
    bridge.attach(bus);
    const QString entry = config.filePath(QStringLiteral("autostart/quorvell.desktop"));
    const ChannelMap off{{"available", true}, {"enabled", false}, {"needsApproval", false}};
    const ChannelMap on{{"available", true}, {"enabled", true}, {"needsApproval", false}};

    EXPECT_EQ(callSystemBridge(bus, host_channels::kLoginItem, "status").value, ChannelValue(off));
    EXPECT_EQ(callSystemBridge(bus, host_channels::kLoginItem, "setEnabled", ChannelMap{{"enabled", true}}).value,
        ChannelValue(ChannelMap{{"available", true}, {"enabled", true}}));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Quorvell App/quorvell\"\n")) << text.constData();
    EXPECT_EQ(callSystemBridge(bus, host_channels::kLoginItem, "status").value, ChannelValue(on));
    // Enabling twice keeps one entry.
    EXPECT_TRUE(
        callSystemBridge(bus, host_channels::kLoginItem, "setEnabled", ChannelMap{{"enabled", true}}).isSuccess());

    // Switched off in the desktop's settings: the entry stays, hidden.
    {
        QFile hidden(entry);
        ASSERT_TRUE(hidden.open(QIODevice::Append));
        hidden.write("Hidden=true\n");
    }
    EXPECT_EQ(callSystemBridge(bus, host_channels::kLoginItem, "status").value, ChannelValue(off));

    // A missing or non-bool "enabled" switches off.
    for (const ChannelValue& args : {ChannelValue(ChannelMap{{"enabled", "yes"}}), ChannelValue()}) {
        EXPECT_EQ(callSystemBridge(bus, host_channels::kLoginItem, "setEnabled", args).value,
            ChannelValue(ChannelMap{{"available", true}, {"enabled", false}}));
        EXPECT_FALSE(QFile::exists(entry));
    }
    EXPECT_TRUE(callSystemBridge(bus, host_channels::kLoginItem, "toggle").isNotImplemented());
}

TEST(LoginItemBridge, UnwritableFolderAnswersLoginItemFailed)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // A file where the autostart folder should be.
    QFile blocker(config.filePath(QStringLiteral("autostart")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ChannelBus bus;
    LoginItemBridge bridge(config.path(), QStringLiteral("/usr/bin/quorvell"));
    bridge.attach(bus);
    auto r = callSystemBridge(bus, host_channels::kLoginItem, "setEnabled", ChannelMap{{"enabled", true}});
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.error.code, QStringLiteral("login_item_failed"));
    EXPECT_FALSE(r.error.message.value_or(QString()).isEmpty());
}

TEST(LoginItemBridge, ReleasedBridgeAnswersGone)
{
    ChannelBus bus;
    {
        LoginItemBridge bridge(QStringLiteral("/nonexistent"), QStringLiteral("/usr/bin/quorvell"));
        bridge.attach(bus);
    }
    EXPECT_EQ(callSystemBridge(bus, host_channels::kLoginItem, "status").error,
        (ChannelError{"gone", QStringLiteral("bridge released"), {}}));
}

TEST(GlobalHotKeyBridge, GrabsTheChordWithEveryLockState)
{
    const uint16_t chord = 0x0004 | 0x0008; // Control + Alt
    EXPECT_EQ(globalHotKeyModifierVariants(),
        (std::vector<uint16_t>{chord, uint16_t(chord | 0x02), uint16_t(chord | 0x10), uint16_t(chord | 0x12)}));
}

// Without an X11 display (offscreen here, Wayland on desktops) no key can be
// grabbed: enabling answers false, disabling true.
TEST(GlobalHotKeyBridge, WithoutX11EnablingAnswersFalse)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        GTEST_SKIP() << "running on X11";
    }
    ChannelBus bus;
    GlobalHotKeyBridge bridge;
    bridge.attach(bus);
    const ChannelValue results[] = {
        callSystemBridge(bus, host_channels::kGlobalHotkey, "setEnabled", ChannelMap{{"enabled", true}}).value,
        callSystemBridge(bus, host_channels::kGlobalHotkey, "setEnabled", ChannelMap{{"enabled", false}}).value,
        callSystemBridge(bus, host_channels::kGlobalHotkey, "setEnabled").value,
    };
    EXPECT_EQ(results[0], ChannelValue(false));
    EXPECT_EQ(results[1], ChannelValue(true));
    EXPECT_EQ(results[2], ChannelValue(true));
    EXPECT_FALSE(bridge.isRegistered());
    EXPECT_TRUE(callSystemBridge(bus, host_channels::kGlobalHotkey, "press").isNotImplemented());
}

// A press raises the program and tells the logic once.
TEST(GlobalHotKeyBridge, PressSendsPressedToTheLogic)
{
    ChannelBus bus;
    GlobalHotKeyBridge bridge;
    bridge.attach(bus);
    int pressed = 0;
    bus.setMethodHandler(
        ChannelSide::logic, host_channels::kGlobalHotkey, [&](const MethodCall& call, ReplySink reply) {
            pressed += call.method == QLatin1String("pressed") && call.arguments.isNull();
            reply.success();
        });
    bridge.activate();
    ASSERT_TRUE(spinUntil([&] { return pressed > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(pressed, 1);
}

#include "system_bridges_test.moc"
