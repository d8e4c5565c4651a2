#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>

namespace quorvell {

// One setting of the desktop settings portal, read without waiting (ReadOne,
// or Read on older portals) and followed while the program runs. valueChanged
// carries the plain value, unwrapped from the portal's variants.
class PortalSetting : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.portal.Desktop";
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* kInterface = "org.freedesktop.portal.Settings";

    PortalSetting(QDBusConnection bus, QString nameSpace, QString key, QObject* parent = nullptr);

    // Peels the variants the portal wraps a value in.
    static QVariant unwrap(QVariant value);

Q_SIGNALS:
    void valueChanged(const QVariant& value);

private Q_SLOTS:
    void onSettingChanged(const QDBusMessage& message);

private:
    void _read(const char* method, bool fallBack);

    QDBusConnection _bus;
    QString _nameSpace;
    QString _key;
};

} // namespace quorvell
