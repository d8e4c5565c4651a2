#include "security/qt_keychain_backend.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMap>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <memory>

namespace quorvell {

namespace {

constexpr const char* kSecretsService = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kDefaultCollectionPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

using StringMap = QMap<QString, QString>;

KeychainException mapDbusError(const QDBusError& error)
{
    const QString name = error.name();
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout
        || error.type() == QDBusError::TimedOut) {
        return KeychainException(QString::fromLatin1(KeychainException::kTimeout), error.message(), name);
    }
    if (error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::Disconnected) {
        return KeychainException(QString::fromLatin1(KeychainException::kUnavailable), error.message(), name);
    }
    if (name.contains(QStringLiteral("IsLocked"))) {
        return KeychainException(QString::fromLatin1(KeychainException::kLocked), error.message(), name);
    }
    return KeychainException(QString::fromLatin1(KeychainException::kOther), error.message(), name);
}

// Maps a finished qtkeychain job's error; never called for NoError.
KeychainException mapJobError(QKeychain::Error error, const QString& text)
{
    const QString lower = text.toLower();
    const QString detail = QStringLiteral("qtkeychain error %1").arg(static_cast<int>(error));
    auto make = [&](const char* code) { return KeychainException(QString::fromLatin1(code), text, detail); };
    if (lower.contains(QStringLiteral("timeout")) || lower.contains(QStringLiteral("timed out"))
        || lower.contains(QStringLiteral("noreply")) || lower.contains(QStringLiteral("no reply"))) {
        return make(KeychainException::kTimeout);
    }
    if (lower.contains(QStringLiteral("locked"))) {
        return make(KeychainException::kLocked);
    }
    switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return make(KeychainException::kUnavailable);
    case QKeychain::AccessDeniedByUser:
        return make(KeychainException::kAccessDeniedByUser);
    case QKeychain::AccessDenied:
        return make(KeychainException::kAccessDenied);
    case QKeychain::CouldNotDeleteEntry:
        return make(KeychainException::kCouldNotDelete);
    default:
        break;
    }
    // No session bus, or nothing on it answering for the Secret Service.
    if (lower.contains(QStringLiteral("serviceunknown")) || lower.contains(QStringLiteral("not provided by any"))
        || lower.contains(QStringLiteral("no backend")) || lower.contains(QStringLiteral("d-bus"))
        || lower.contains(QStringLiteral("dbus")) || lower.contains(QStringLiteral("secret service"))) {
        return make(KeychainException::kUnavailable);
    }
    return make(KeychainException::kOther);
}

// Runs a job to its end, bounded by timeoutMs. The job deletes itself.
QCoro::Task<void> runJob(QKeychain::Job* job, int timeoutMs)
{
    job->setAutoDelete(true);
    auto finished = qCoro(job, &QKeychain::Job::finished, std::chrono::milliseconds(timeoutMs));
    job->start();
    auto result = co_await std::move(finished);
    if (!result.has_value()) {
        throw KeychainException(
            QString::fromLatin1(KeychainException::kTimeout), QStringLiteral("the keychain did not answer in time"));
    }
}

QCoro::Task<QDBusMessage> dbusCall(QDBusMessage message, int timeoutMs)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        throw KeychainException(QString::fromLatin1(KeychainException::kUnavailable), QStringLiteral("no session bus"));
    }
    QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
    co_await pending;
    QDBusMessage reply = pending.reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        throw mapDbusError(QDBusError(reply));
    }
    co_return reply;
}

QDBusMessage propertyGet(const QString& path, const char* interface, const char* property)
{
    auto msg = QDBusMessage::createMethodCall(
        QString::fromLatin1(kSecretsService), path, QString::fromLatin1(kPropertiesInterface), QStringLiteral("Get"));
    msg << QString::fromLatin1(interface) << QString::fromLatin1(property);
    return msg;
}

struct SearchResult {
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
};

QCoro::Task<SearchResult> searchItems(StringMap attributes, int timeoutMs)
{
    auto msg = QDBusMessage::createMethodCall(QString::fromLatin1(kSecretsService), QString::fromLatin1(kSecretsPath),
        QString::fromLatin1(kServiceInterface), QStringLiteral("SearchItems"));
    msg << QVariant::fromValue(attributes);
    QDBusMessage reply = co_await dbusCall(msg, timeoutMs);
    SearchResult out;
    const auto args = reply.arguments();
    if (args.size() >= 2) {
        out.unlocked = qdbus_cast<QList<QDBusObjectPath>>(args.at(0));
        out.locked = qdbus_cast<QList<QDBusObjectPath>>(args.at(1));
    }
    co_return out;
}

void registerTypes()
{
    static const bool once = [] {
        qDBusRegisterMetaType<StringMap>();
        qDBusRegisterMetaType<QList<QDBusObjectPath>>();
        return true;
    }();
    (void)once;
}

} // namespace

QtKeychainBackend::QtKeychainBackend(QString service, int timeoutMs)
    : _service(std::move(service))
    , _timeoutMs(timeoutMs)
{
    registerTypes();
}

QCoro::Task<bool> QtKeychainBackend::_isLocked(QString name)
{
    StringMap attributes;
    attributes.insert(QString::fromLatin1(kServiceAttribute), _service);
    attributes.insert(QString::fromLatin1(kNameAttribute), name);
    const SearchResult found = co_await searchItems(attributes, _timeoutMs);
    if (!found.locked.isEmpty()) {
        co_return true;
    }
    if (!found.unlocked.isEmpty()) {
        co_return false;
    }
    // The item may sit in a locked collection whose attributes are hidden.
    QDBusMessage reply;
    try {
        reply = co_await dbusCall(
            propertyGet(QString::fromLatin1(kDefaultCollectionPath), kCollectionInterface, "Locked"), _timeoutMs);
    } catch (const KeychainException& e) {
        if (e.code() == QLatin1String(KeychainException::kOther)) {
            // No default collection: nothing can be stored in it yet.
            co_return false;
        }
        throw;
    }
    const auto args = reply.arguments();
    if (args.isEmpty()) {
        co_return false;
    }
    co_return qdbus_cast<QDBusVariant>(args.at(0)).variant().toBool();
}

QCoro::Task<std::optional<QString>> QtKeychainBackend::read(QString name, KeychainOptions)
{
    auto* job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(name);
    job->setInsecureFallback(false);
    co_await runJob(job, _timeoutMs);
    const QKeychain::Error error = job->error();
    if (error == QKeychain::NoError) {
        co_return job->textData();
    }
    if (error != QKeychain::EntryNotFound) {
        throw mapJobError(error, job->errorString());
    }
    if (co_await _isLocked(name)) {
        throw KeychainException(QString::fromLatin1(KeychainException::kLocked),
            QStringLiteral("the keyring holding this item is locked"), name);
    }
    co_return std::nullopt;
}

QCoro::Task<void> QtKeychainBackend::write(QString name, QString value, KeychainOptions)
{
    auto* job = new QKeychain::WritePasswordJob(_service);
    job->setKey(name);
    job->setInsecureFallback(false);
    job->setTextData(value);
    co_await runJob(job, _timeoutMs);
    if (job->error() != QKeychain::NoError) {
        throw mapJobError(job->error(), job->errorString());
    }
}

QCoro::Task<void> QtKeychainBackend::remove(QString name, KeychainOptions)
{
    auto* job = new QKeychain::DeletePasswordJob(_service);
    job->setKey(name);
    job->setInsecureFallback(false);
    co_await runJob(job, _timeoutMs);
    const QKeychain::Error error = job->error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
        co_return;
    }
    throw mapJobError(error, job->errorString());
}

QCoro::Task<QStringList> QtKeychainBackend::_listNames()
{
    StringMap attributes;
    attributes.insert(QString::fromLatin1(kServiceAttribute), _service);
    const SearchResult found = co_await searchItems(attributes, _timeoutMs);
    if (!found.locked.isEmpty()) {
        throw KeychainException(QString::fromLatin1(KeychainException::kLocked),
            QStringLiteral("the keyring holding some items is locked"));
    }
    QStringList names;
    for (const auto& path : found.unlocked) {
        QDBusMessage reply = co_await dbusCall(propertyGet(path.path(), kItemInterface, "Attributes"), _timeoutMs);
        const auto args = reply.arguments();
        if (args.isEmpty()) {
            continue;
        }
        const QVariant inner = qdbus_cast<QDBusVariant>(args.at(0)).variant();
        const StringMap attrs = qdbus_cast<StringMap>(inner);
        const QString name = attrs.value(QString::fromLatin1(kNameAttribute));
        if (!name.isEmpty() && !names.contains(name)) {
            names.push_back(name);
        }
    }
    co_return names;
}

QCoro::Task<std::map<QString, QString>> QtKeychainBackend::readAll(KeychainOptions options)
{
    std::map<QString, QString> out;
    if (options.accessibility != KeychainAccessibility::afterFirstUnlockThisDevice) {
        co_return out;
    }
    const QStringList names = co_await _listNames();
    for (const QString& name : names) {
        if (auto value = co_await read(name, options)) {
            out[name] = *value;
        }
    }
    co_return out;
}

} // namespace quorvell
