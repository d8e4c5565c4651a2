#include "ui/reduced_motion.h"

#include "ui/portal_setting.h"

namespace quorvell {

std::optional<bool> ReducedMotion::envOverride()
{
    const QByteArray v = qgetenv(kEnvOverride).trimmed().toLower();
    if (v == "1" || v == "true") {
        return true;
    }
    if (v == "0" || v == "false") {
        return false;
    }
    return std::nullopt;
}

ReducedMotion::ReducedMotion(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , _bus(std::move(bus))
{
    if (auto forced = envOverride()) {
        _reduced = *forced;
        return;
    }
    auto* setting = new PortalSetting(_bus, QString::fromLatin1(kNamespace), QString::fromLatin1(kKey), this);
    connect(setting, &PortalSetting::valueChanged, this, [this](const QVariant& value) {
        if (value.metaType() == QMetaType::fromType<bool>()) {
            setReduced(!value.toBool());
        }
    });
}

ReducedMotion::ReducedMotion(bool reduced, QObject* parent)
    : QObject(parent)
    , _bus(QStringLiteral("quorvell-no-bus"))
    , _reduced(reduced)
{
}

void ReducedMotion::setReduced(bool reduced)
{
    if (reduced != _reduced) {
        _reduced = reduced;
        Q_EMIT changed(reduced);
    }
}

} // namespace quorvell
