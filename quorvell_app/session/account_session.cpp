#include "session/account_session.h"

#include <stdexcept>

namespace quorvell {

AccountSession::~AccountSession()
{
    stop();
    while (!_services.empty()) {
        _services.pop_back();
    }
}

void AccountSession::_addService(std::unique_ptr<SessionService> service)
{
    if (_phase != Phase::created) {
        throw std::logic_error("a session's services are created before it starts");
    }
    _services.push_back(std::move(service));
}

void AccountSession::startLocal()
{
    if (_phase != Phase::created) {
        return;
    }
    _phase = Phase::local;
    for (auto& service : _services) {
        service->startLocal();
    }
}

void AccountSession::startNetwork()
{
    if (_phase != Phase::local) {
        return;
    }
    _phase = Phase::network;
    for (auto& service : _services) {
        service->startNetwork();
    }
}

void AccountSession::stop()
{
    if (_phase == Phase::stopped) {
        return;
    }
    _phase = Phase::stopped;
    for (auto it = _services.rbegin(); it != _services.rend(); ++it) {
        (*it)->stop();
    }
}

} // namespace quorvell
