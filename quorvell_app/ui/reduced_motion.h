#pragma once

#include <QDBusConnection>
#include <QObject>

#include <cstdint>
#include <optional>

namespace quorvell {

// Whether the user asked the desktop for less motion. Read from the desktop
// settings portal (the GNOME interface setting "enable-animations", which
// the portal hands out on desktops that have it) and followed while the
// program runs. The environment variable QUORVELL_REDUCED_MOTION ("1" or
// "0") overrides the desktop, for tests. Without either, motion is full.
class ReducedMotion : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kEnvOverride = "QUORVELL_REDUCED_MOTION";
    static constexpr const char* kNamespace = "org.gnome.desktop.interface";
    static constexpr const char* kKey = "enable-animations";

    // Asks the portal on `bus` (unless the environment decides).
    explicit ReducedMotion(QDBusConnection bus, QObject* parent = nullptr);
    // A fixed answer, for tests and for a runtime without a desktop.
    explicit ReducedMotion(bool reduced, QObject* parent = nullptr);

    bool isReduced() const { return _reduced; }
    // The duration to animate for: zero while motion is reduced.
    int64_t duration(int64_t ms) const { return _reduced ? 0 : ms; }
    void setReduced(bool reduced);

Q_SIGNALS:
    void changed(bool reduced);

private:
    static std::optional<bool> envOverride();

    QDBusConnection _bus;
    bool _reduced = false;
};

} // namespace quorvell
