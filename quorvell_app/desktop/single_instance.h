#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace quorvell {

class DiagLog;

// Keeps a second copy of the application from running for the same user: the
// first process listens on a Unix-domain socket, a later one finds it there,
// asks it to come to the front and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    using FocusAction = std::function<QCoro::Task<void>()>;

    // `supportDir` is the application support directory of this user;
    // `runtimeDir` the private per-user runtime directory ($XDG_RUNTIME_DIR),
    // empty when there is none. Without a private runtime directory the
    // socket goes into "quorvell-<uid>" inside `tempDir`, made 0700 and
    // checked for owner and mode; when that check fails the instance has no
    // socket (empty socketPath) and its process runs unguarded.
    // Throws std::runtime_error when the instance directory can't be made.
    static std::unique_ptr<SingleInstance> forApp(
        const QString& supportDir, const QString& runtimeDir, const QString& tempDir, DiagLog* log = nullptr);
    // The same with this user's standard directories.
    static QCoro::Task<std::unique_ptr<SingleInstance>> forApp(DiagLog* log = nullptr);

    // Socket name for an instance directory inside `socketDir`:
    // "/qrvl-" + the first 10 hex digits of SHA-1 of the directory path + ".sock".
    static QString socketPathFor(const QString& instanceDir, const QString& socketDir);

    const QString& socketPath() const { return _socketPath; }

    // False when another instance serves the socket; true otherwise (also
    // when the socket can't be bound: the process then runs unguarded).
    QCoro::Task<bool> becomePrimary(FocusAction onFocus);
    // Asks the primary to show its window. Never fails.
    QCoro::Task<void> sendFocus();

private:
    SingleInstance(QString socketPath, DiagLog* log);
    void _onConnection(QLocalSocket* socket);

    QString _socketPath;
    DiagLog* _log;
    FocusAction _onFocus;
    QLocalServer* _server = nullptr;
    QLocalSocket* _probe = nullptr;
};

} // namespace quorvell
