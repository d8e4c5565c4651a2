#include "desktop/single_instance.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "crypto/primitives.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvell {

namespace {
const QString kFocusMessage = QStringLiteral("focus");
// How long a listener that has not accepted yet is given to answer the probe.
constexpr int kProbeBoundMs = 200;

QString localSocketErrorText(QLocalSocket::LocalSocketError error)
{
    switch (error) {
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("refused");
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("not_found");
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("access");
    default:
        return QStringLiteral("error");
    }
}

// A directory only this user can enter; the socket inside it can't be
// reached, blocked or replaced by anyone else on the machine. `followLinks`
// false refuses a symbolic link in place of the directory.
bool isPrivateDir(const QString& dir, bool followLinks)
{
    struct stat st { };
    const QByteArray path = QFile::encodeName(dir);
    const int rc = followLinks ? ::stat(path.constData(), &st) : ::lstat(path.constData(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// This user's own socket directory inside the shared temporary directory:
// made 0700 when absent; one that exists must already be private and ours
// (someone else may have made it first). Empty when it isn't.
QString ownSocketDir(const QString& tempDir)
{
    const QString dir = tempDir + QStringLiteral("/quorvell-") + QString::number(::getuid());
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return isPrivateDir(dir, false) ? dir : QString();
}
} // namespace

SingleInstance::SingleInstance(QString socketPath, DiagLog* log)
    : _socketPath(std::move(socketPath))
    , _log(log)
{
}

QString SingleInstance::socketPathFor(const QString& instanceDir, const QString& socketDir)
{
    const QByteArray digest = crypto::sha1(instanceDir.toUtf8()).toHex();
    return socketDir + QStringLiteral("/qrvl-") + QString::fromLatin1(digest.left(10)) + QStringLiteral(".sock");
}

std::unique_ptr<SingleInstance> SingleInstance::forApp(
    const QString& supportDir, const QString& runtimeDir, const QString& tempDir, DiagLog* log)
{
    if (supportDir.isEmpty()) {
        throw std::runtime_error("application support directory not found");
    }
    const QString instanceDir = supportDir + QStringLiteral("/single_instance");
    if (!QDir().mkpath(instanceDir)) {
        throw std::runtime_error("cannot create the single-instance directory");
    }
    // The socket lives in a private directory, never in the shared temporary
    // one, where another local user could reach, block or replace it.
    const QString socketDir
        = (!runtimeDir.isEmpty() && isPrivateDir(runtimeDir, true)) ? runtimeDir : ownSocketDir(tempDir);
    if (socketDir.isEmpty()) {
        // No socket at all: this process runs unguarded.
        if (log != nullptr) {
            log->event(QStringLiteral("startup"), QStringLiteral("single_instance_unguarded"),
                {{QStringLiteral("err"), QStringLiteral("socket directory not private")}});
        }
        return std::unique_ptr<SingleInstance>(new SingleInstance(QString(), nullptr));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(socketPathFor(instanceDir, socketDir), log));
}

QCoro::Task<std::unique_ptr<SingleInstance>> SingleInstance::forApp(DiagLog* log)
{
    StandardPathProvider paths;
    co_return forApp(
        paths.applicationSupportDirectory(), qEnvironmentVariable("XDG_RUNTIME_DIR"), paths.temporaryDirectory(), log);
}

QCoro::Task<bool> SingleInstance::becomePrimary(FocusAction onFocus)
{
    _onFocus = std::move(onFocus);
    if (QFileInfo::exists(_socketPath) || QFileInfo(_socketPath).isSymLink()) {
        const QPointer<SingleInstance> self(this);
        auto* probe = new QLocalSocket(this);
        probe->connectToServer(_socketPath, QIODevice::ReadWrite);
        // A socket file nobody listens on (left by a process that ended
        // uncleanly) refuses at once; only a listener that is slow to accept
        // keeps the probe connecting, and only that is waited for.
        const QDeadlineTimer deadline(kProbeBoundMs);
        while (probe->state() == QLocalSocket::ConnectingState && !deadline.hasExpired()) {
            co_await qCoro(probe, &QLocalSocket::stateChanged,
                std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
            if (!self) {
                // The guard went while the probe waited (and the probe with
                // it): there is no answer to give.
                throw std::runtime_error("single-instance guard destroyed while probing");
            }
        }
        if (probe->state() == QLocalSocket::ConnectedState) {
            // Left open until this process ends.
            _probe = probe;
            co_return false;
        }
        const bool timedOut = probe->state() == QLocalSocket::ConnectingState;
        if (_log != nullptr) {
            _log->event(QStringLiteral("startup"), QStringLiteral("single_instance_stale"),
                {{QStringLiteral("probe"),
                    timedOut ? QStringLiteral("timeout") : localSocketErrorText(probe->error())}});
        }
        probe->abort();
        probe->deleteLater();
        // Left behind by a process that no longer runs.
        QFile::remove(_socketPath);
    }
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketPath)) {
        if (_log != nullptr) {
            _log->event(QStringLiteral("startup"), QStringLiteral("single_instance_unguarded"),
                {{QStringLiteral("err"), _server->errorString()}});
        }
        co_return true;
    }
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = _server->nextPendingConnection()) {
            _onConnection(s);
        }
    });
    co_return true;
}

void SingleInstance::_onConnection(QLocalSocket* socket)
{
    auto buffer = std::make_shared<QByteArray>();
    auto failed = std::make_shared<bool>(false);
    connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
        // A focus request is a few bytes; don't let a peer grow this without bound.
        if (buffer->size() < 4096) {
            buffer->append(socket->readAll().left(4096));
        } else {
            socket->readAll();
        }
    });
    connect(socket, &QLocalSocket::errorOccurred, socket, [failed](QLocalSocket::LocalSocketError e) {
        if (e != QLocalSocket::PeerClosedError) {
            *failed = true;
        }
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer, failed] {
        buffer->append(socket->readAll());
        socket->deleteLater();
        if (*failed) {
            return;
        }
        const QString text = QString::fromUtf8(*buffer).trimmed();
        if (text.isEmpty() || text == kFocusMessage) {
            if (_log != nullptr) {
                _log->event(QStringLiteral("startup"), QStringLiteral("single_instance_focus"));
            }
            if (_onFocus) {
                detach(_onFocus(), _log, "single_instance_focus");
            }
        }
    });
}

QCoro::Task<void> SingleInstance::sendFocus()
{
    if (!QFileInfo::exists(_socketPath)) {
        co_return;
    }
    QLocalSocket socket;
    try {
        const bool connected
            = co_await qCoro(&socket).connectToServer(_socketPath, QIODevice::ReadWrite, std::chrono::seconds(1));
        if (!connected) {
            co_return;
        }
        socket.write(kFocusMessage.toUtf8());
        socket.flush();
        co_await qCoro(&socket).waitForBytesWritten(std::chrono::seconds(1));
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) {
            co_await qCoro(&socket).waitForDisconnected(std::chrono::seconds(1));
        }
    } catch (...) {
        // No listener or a time-out: nothing to tell.
    }
}

} // namespace quorvell
