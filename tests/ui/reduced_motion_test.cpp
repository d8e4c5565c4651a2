#include "support/coro_test.h"
#include "support/private_dbus.h"
#include "ui/reduced_motion.h"
#include "ui/ui_environment.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::PrivateDBus;
using quorvell::test::spinUntil;

namespace {

// The desktop settings portal, answering one setting.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    bool animations = false;
    int reads = 0;

public Q_SLOTS:
    QDBusVariant ReadOne(const QString& nameSpace, const QString& key)
    {
        ++reads;
        if (nameSpace == "org.gnome.desktop.interface" && key == "enable-animations") {
            return QDBusVariant(animations);
        }
        return QDBusVariant(QString());
    }
};

struct EnvGuard {
    explicit EnvGuard(const char* value)
    {
        if (value != nullptr) {
            qputenv(ReducedMotion::kEnvOverride, value);
        } else {
            qunsetenv(ReducedMotion::kEnvOverride);
        }
    }
    ~EnvGuard() { qunsetenv(ReducedMotion::kEnvOverride); }
};

} // namespace

TEST(ReducedMotion, EnvironmentOverridesTheDesktop)
{
    const struct {
        const char* env;
        bool reduced;
    } cases[] = {{"1", true}, {"true", true}, {"0", false}, {"false", false}};
    for (const auto& c : cases) {
        EnvGuard env(c.env);
        ReducedMotion motion{QDBusConnection(QStringLiteral("not-connected"))};
        EXPECT_EQ(motion.isReduced(), c.reduced) << c.env;
        EXPECT_EQ(motion.duration(280), c.reduced ? 0 : 280);
    }
    EnvGuard none(nullptr);
    EXPECT_FALSE(ReducedMotion{QDBusConnection(QStringLiteral("not-connected"))}.isReduced());
}

TEST(ReducedMotion, FollowsTheSettingsPortal)
{
    EnvGuard none(nullptr);
    PrivateDBus dbus;
    if (!dbus.ok()) {
        GTEST_SKIP() << dbus.why().toStdString();
    }
    auto portalConn = dbus.connect(QStringLiteral("portal"));
    FakePortal portal;
    ASSERT_TRUE(portalConn.registerObject(
        QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalConn.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    auto conn = dbus.connect(QStringLiteral("app"));
    ReducedMotion motion(conn);
    ASSERT_TRUE(spinUntil([&] { return motion.isReduced(); })); // animations off on the desktop
    PrivateDBus::flush(conn); // the change signal's match rule is in place

    auto changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    changed << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
            << QVariant::fromValue(QDBusVariant(true));
    portalConn.send(changed);
    EXPECT_TRUE(spinUntil([&] { return !motion.isReduced(); }));

    // Durations that widgets take through their environment follow it.
    QWidget root;
    scope::provide(&root, kUiEnvironment, UiEnvironment{nullptr, nullptr, &motion, nullptr});
    QWidget child(&root);
    EXPECT_EQ(UiEnvironment::duration(&child, 170), 170);
    motion.setReduced(true);
    EXPECT_EQ(UiEnvironment::duration(&child, 170), 0);
}

#include "reduced_motion_test.moc"
