#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvell {

class ChangeHub;

// What the root needs of the application controller: its start and end, the
// relay's state, the inbox catch-up and the requests to start over. The
// root owns one at a time and makes a fresh one for every restart.
class DesktopRootController : public QObject {
    Q_OBJECT
public:
    ~DesktopRootController() override;

    virtual QCoro::Task<void> init() = 0;
    virtual QCoro::Task<void> dispose() = 0;
    virtual bool relayOnline() const = 0;
    // Envelopes still to catch up (0 when none).
    virtual qint64 inboxCatchUpRemaining() const = 0;
    // The named changes the screens follow.
    virtual ChangeHub& changes() = 0;
    // Tells the controller whether the application is in the foreground.
    virtual void setForeground(bool foreground) = 0;
    // The encrypted store's local values (drafts live there).
    virtual QCoro::Task<std::optional<QString>> localValueGet(QString key) = 0;
    virtual QCoro::Task<void> localValueSet(QString key, QString value) = 0;

Q_SIGNALS:
    void restartRequested();
    void relayConnectionChanged(bool online);
    void catchUpPendingChanged(qint64 remaining);
    // The application lock engaged or released.
    void lockChanged();
};

} // namespace quorvell
