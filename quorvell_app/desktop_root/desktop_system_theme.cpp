#include "desktop_root/desktop_system_theme.h"

#include "ui/portal_setting.h"

namespace quorvell {

DesktopSystemTheme::DesktopSystemTheme(QDBusConnection bus, QObject* parent)
    : QObject(parent)
{
    auto* setting = new PortalSetting(
        std::move(bus), QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), this);
    connect(setting, &PortalSetting::valueChanged, this, [this](const QVariant& value) {
        bool ok = false;
        const uint scheme = value.toUInt(&ok);
        std::optional<bool> next;
        if (ok && scheme == 1) {
            next = true;
        } else if (ok && scheme == 2) {
            next = false;
        }
        if (next != _prefersDark) {
            _prefersDark = next;
            Q_EMIT changed();
        }
    });
}

bool DesktopSystemTheme::isDark(const QString& themeMode) const
{
    if (themeMode == QLatin1String("light")) {
        return false;
    }
    if (themeMode == QLatin1String("auto")) {
        return _prefersDark.value_or(true);
    }
    return true;
}

} // namespace quorvell
