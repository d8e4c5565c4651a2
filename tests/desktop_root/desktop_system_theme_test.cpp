#include "desktop_root/desktop_system_theme.h"

#include "support/coro_test.h"
#include "support/private_dbus.h"

#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// The settings portal of an older desktop: Read only, answering the colour
// scheme wrapped in two variants.
class FakeAppearancePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 1;

public Q_SLOTS:
    QDBusVariant Read(const QString& nameSpace, const QString& key)
    {
        if (nameSpace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
        }
        return QDBusVariant(QString());
    }
};

TEST(DesktopSystemTheme, TheAutoThemeFollowsTheDesktopsColourScheme)
{
    PrivateDBus dbus;
    if (!dbus.ok()) {
        GTEST_SKIP() << dbus.why().toStdString();
    }
    auto portalConn = dbus.connect(QStringLiteral("portal"));
    FakeAppearancePortal portal;
    ASSERT_TRUE(portalConn.registerObject(
        QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalConn.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    DesktopSystemTheme theme(dbus.connect(QStringLiteral("app")));
    EXPECT_TRUE(theme.isDark(QStringLiteral("auto"))) << "dark until the portal answers";
    ASSERT_TRUE(spinUntil([&] { return theme.prefersDark().has_value(); }, 5000));
    EXPECT_TRUE(theme.isDark(QStringLiteral("auto")));

    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(uint(2)));
    ASSERT_TRUE(portalConn.send(signal));
    ASSERT_TRUE(spinUntil([&] { return theme.prefersDark() == std::optional<bool>(false); }, 5000));
    EXPECT_FALSE(theme.isDark(QStringLiteral("auto")));
    EXPECT_TRUE(theme.isDark(QStringLiteral("dark")));
    EXPECT_FALSE(theme.isDark(QStringLiteral("light")));
}

TEST(DesktopSystemTheme, WithoutAPortalTheChosenModeStands)
{
    DesktopSystemTheme theme{QDBusConnection(QStringLiteral("not-connected"))};
    EXPECT_FALSE(theme.prefersDark().has_value());
    EXPECT_TRUE(theme.isDark(QStringLiteral("auto")));
    EXPECT_FALSE(theme.isDark(QStringLiteral("light")));
}

} // namespace
} // namespace quorvell::test

#include "desktop_system_theme_test.moc"
