#pragma once

// Hands each recognised inbound command to the service that owns its data.
// A service registers one handler per command kind it applies; the
// dispatcher asks the router before it counts a command as handled. A kind
// with no handler is kept, never acknowledged as handled: its envelope stays
// with the relay (or in quarantine) with its plaintext in the inbound
// journal, and once a handler for a kind that was kept registers, the router
// says so (replayWanted) so the inbound path can hand the kept commands over.

#include "inbound/inbound_command.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <set>

namespace quorvell {

class InboundRouter : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<void>(InboundCommand)>;

    explicit InboundRouter(QObject* parent = nullptr);
    ~InboundRouter() override;

    // One handler per kind: a second one for the same kind is a wiring
    // mistake and throws std::logic_error. An empty handler is refused too.
    void registerHandler(InboundCommandKind kind, Handler handler);
    // Drops the kind's handler (a service that stops); its commands are
    // kept again from then on.
    void unregisterHandler(InboundCommandKind kind);
    bool hasHandler(InboundCommandKind kind) const;

    // Whether every kind in the list has a handler. A kind that has none is
    // remembered as kept, so its later registration asks for a replay.
    bool canHandleAll(const std::vector<InboundCommandKind>& kinds);
    // Hands the command to its kind's handler and returns true once it ran;
    // false (and the kind remembered as kept) when there is none. The
    // handler's exceptions reach the caller.
    QCoro::Task<bool> route(InboundCommand command);

    // Kinds refused since their last registration.
    const std::set<InboundCommandKind>& keptKinds() const { return _kept; }

    // Envelopes just kept because a command in them had no handler; the
    // relay client takes each once (true), to quarantine it at once instead
    // of retrying it. Bounded: ids nobody takes (a background fetch, a
    // replay) don't pile up.
    void noteEnvelopeKept(const QString& msgId);
    bool takeEnvelopeKept(const QString& msgId);

Q_SIGNALS:
    // A handler registered for a kind that was kept: the kept commands can
    // be handed over now.
    void replayWanted(quorvell::InboundCommandKind kind);

private:
    std::map<InboundCommandKind, Handler> _handlers;
    std::set<InboundCommandKind> _kept;
    std::set<QString> _keptEnvelopes;
};

} // namespace quorvell
