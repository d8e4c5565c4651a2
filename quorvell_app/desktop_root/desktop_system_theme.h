#pragma once

#include <QDBusConnection>
#include <QObject>

#include <optional>

namespace quorvell {

// The desktop's light or dark preference, for the "auto" theme: the settings
// portal's "color-scheme" (1 dark, 2 light, 0 none), followed while the
// program runs. None until the portal answers, or when it has no preference.
class DesktopSystemTheme : public QObject {
    Q_OBJECT
public:
    explicit DesktopSystemTheme(QDBusConnection bus, QObject* parent = nullptr);

    std::optional<bool> prefersDark() const { return _prefersDark; }
    // The theme to show for a theme mode: "light", "dark", or "auto" with the
    // desktop's preference (dark when it has none).
    bool isDark(const QString& themeMode) const;

Q_SIGNALS:
    void changed();

private:
    std::optional<bool> _prefersDark;
};

} // namespace quorvell
