#include "security/local_biometric_authenticator.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>

#include <qcoro/qcorodbus.h>

#include <unistd.h>

namespace quorvell {

namespace {

using StringMap = QMap<QString, QString>;

bool haveDesktopSession()
{
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qEnvironmentVariableIsSet("DISPLAY");
}

// The ids of a(ssssssuuua{ss}) from EnumerateActions.
QStringList actionIds(const QVariant& value)
{
    QStringList ids;
    if (!value.canConvert<QDBusArgument>()) {
        return ids;
    }
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(ssssssuuua{ss})")) {
        return ids;
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        QString id, description, message, vendor, vendorUrl, icon;
        uint any = 0, inactive = 0, active = 0;
        StringMap annotations;
        arg.beginStructure();
        arg >> id >> description >> message >> vendor >> vendorUrl >> icon >> any >> inactive >> active >> annotations;
        arg.endStructure();
        ids << id;
    }
    arg.endArray();
    return ids;
}

// The process start time polkit checks the subject against: field 22 of
// /proc/self/stat (0 lets polkit look it up where that file is missing).
quint64 processStartTime()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray stat = f.readAll();
    const auto close = stat.lastIndexOf(')');
    if (close < 0) {
        return 0;
    }
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Fields after the command start at 3 (state); start time is field 22.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

} // namespace

LocalBiometricAuthenticator::LocalBiometricAuthenticator()
    : _actionId(QString::fromLatin1(kActionId))
    , _requireDesktopSession(true)
{
}

LocalBiometricAuthenticator::LocalBiometricAuthenticator(
    QDBusConnection bus, QString actionId, bool requireDesktopSession)
    : _bus(std::move(bus))
    , _actionId(std::move(actionId))
    , _requireDesktopSession(requireDesktopSession)
{
}

QDBusConnection LocalBiometricAuthenticator::_connection()
{
    if (!_bus) {
        _bus = QDBusConnection::systemBus();
    }
    return *_bus;
}

QCoro::Task<SecurityBiometricStatus> LocalBiometricAuthenticator::getStatus()
{
    SecurityBiometricStatus unavailable;
    if (_requireDesktopSession && !haveDesktopSession()) {
        co_return unavailable;
    }
    QDBusConnection bus = _connection();
    if (!bus.isConnected()) {
        co_return unavailable;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
        QString::fromLatin1(kInterface), QStringLiteral("EnumerateActions"));
    call << QString(); // locale
    const QDBusMessage reply = co_await bus.asyncCall(call, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
        || !actionIds(reply.arguments().constFirst()).contains(_actionId)) {
        co_return unavailable;
    }
    SecurityBiometricStatus status;
    status.deviceSupported = true;
    co_return status;
}

QCoro::Task<bool> LocalBiometricAuthenticator::authenticate(QString reason)
{
    QDBusConnection bus = _connection();
    if (!bus.isConnected()) {
        co_return false;
    }
    qDBusRegisterMetaType<StringMap>();
    QVariantMap subjectDetails;
    subjectDetails.insert(QStringLiteral("pid"), QVariant::fromValue<quint32>(static_cast<quint32>(::getpid())));
    subjectDetails.insert(QStringLiteral("start-time"), QVariant::fromValue<quint64>(processStartTime()));
    subjectDetails.insert(QStringLiteral("uid"), QVariant::fromValue<qint32>(static_cast<qint32>(::getuid())));
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("unix-process") << subjectDetails;
    subject.endStructure();
    StringMap details;
    if (!reason.isEmpty()) {
        details.insert(QStringLiteral("polkit.message"), reason);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
        QString::fromLatin1(kInterface), QStringLiteral("CheckAuthorization"));
    constexpr uint kAllowUserInteraction = 1;
    call << QVariant::fromValue(subject) << _actionId << QVariant::fromValue(details) << kAllowUserInteraction
         << QString();
    // The owner may take a while at the prompt.
    const QDBusMessage reply = co_await bus.asyncCall(call, 5 * 60 * 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return false;
    }
    const QVariant first = reply.arguments().constFirst();
    if (!first.canConvert<QDBusArgument>()) {
        co_return false;
    }
    const QDBusArgument result = first.value<QDBusArgument>();
    if (!result.currentSignature().startsWith(QLatin1String("(bb"))) {
        co_return false;
    }
    bool authorized = false;
    bool challenge = false;
    StringMap resultDetails;
    result.beginStructure();
    result >> authorized >> challenge >> resultDetails;
    result.endStructure();
    co_return authorized;
}

} // namespace quorvell
