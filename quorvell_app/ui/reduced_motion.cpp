#include "ui/reduced_motion.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace quorvell {

namespace {

// The portal's Read answers the value wrapped once more than ReadOne does.
std::optional<bool> unwrapBool(QVariant v)
{
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++i) {
        v = v.value<QDBusVariant>().variant();
    }
    if (v.metaType() == QMetaType::fromType<bool>()) {
        return v.toBool();
    }
    return std::nullopt;
}

} // namespace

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
    if (!_bus.isConnected()) {
        return;
    }
    _bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
        QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
        SLOT(onSettingChanged(QDBusMessage)));
    _read();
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

void ReducedMotion::_read()
{
    // Asynchronous: start-up never waits on the portal.
    auto ask = [this](const char* method) {
        auto msg = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
            QString::fromLatin1(kPortalInterface), QString::fromLatin1(method));
        msg << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
        return new QDBusPendingCallWatcher(_bus.asyncCall(msg, 5000), this);
    };
    auto* watcher = ask("ReadOne");
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, ask](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isError()) {
            if (auto enabled = unwrapBool(QVariant::fromValue(reply.value()))) {
                setReduced(!*enabled);
            }
            return;
        }
        // Older portals only have Read.
        auto* older = ask("Read");
        connect(older, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w2) {
            w2->deleteLater();
            QDBusPendingReply<QDBusVariant> r = *w2;
            if (!r.isError()) {
                if (auto enabled = unwrapBool(QVariant::fromValue(r.value()))) {
                    setReduced(!*enabled);
                }
            }
        });
    });
}

void ReducedMotion::onSettingChanged(const QDBusMessage& message)
{
    const auto args = message.arguments();
    if (args.size() == 3 && args[0].toString() == QLatin1String(kNamespace)
        && args[1].toString() == QLatin1String(kKey)) {
        if (auto enabled = unwrapBool(args[2])) {
            setReduced(!*enabled);
        }
    }
}

} // namespace quorvell
