#include "inbound/inbound_router.h"

#include <stdexcept>

namespace quorvell {

InboundRouter::InboundRouter(QObject* parent)
    : QObject(parent)
{
}

InboundRouter::~InboundRouter() = default;

void InboundRouter::registerHandler(InboundCommandKind kind, Handler handler)
{
    if (!handler) {
        throw std::logic_error("InboundRouter: empty handler for " + toText(kind).toStdString());
    }
    if (_handlers.contains(kind)) {
        throw std::logic_error("InboundRouter: a handler for " + toText(kind).toStdString() + " is registered already");
    }
    _handlers.emplace(kind, std::move(handler));
    if (_kept.erase(kind) > 0) {
        Q_EMIT replayWanted(kind);
    }
}

void InboundRouter::unregisterHandler(InboundCommandKind kind)
{
    _handlers.erase(kind);
}

bool InboundRouter::hasHandler(InboundCommandKind kind) const
{
    return _handlers.contains(kind);
}

bool InboundRouter::canHandleAll(const std::vector<InboundCommandKind>& kinds)
{
    bool all = true;
    for (const InboundCommandKind kind : kinds) {
        if (!_handlers.contains(kind)) {
            _kept.insert(kind);
            all = false;
        }
    }
    return all;
}

QCoro::Task<bool> InboundRouter::route(InboundCommand command)
{
    const auto it = _handlers.find(command.kind);
    if (it == _handlers.end()) {
        _kept.insert(command.kind);
        co_return false;
    }
    // A copy: the handler may unregister itself while it runs.
    const Handler handler = it->second;
    co_await handler(std::move(command));
    co_return true;
}

void InboundRouter::noteEnvelopeKept(const QString& msgId)
{
    if (_keptEnvelopes.size() >= 256) {
        _keptEnvelopes.clear();
    }
    _keptEnvelopes.insert(msgId);
}

bool InboundRouter::takeEnvelopeKept(const QString& msgId)
{
    return _keptEnvelopes.erase(msgId) > 0;
}

} // namespace quorvell
