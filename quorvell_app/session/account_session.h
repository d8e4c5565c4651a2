#pragma once

// The services of one signed-in account. They are created in dependency
// order (a service takes the ones before it through its constructor), go
// through the start-up phases together (every service's local phase before
// any network phase) and are stopped and destroyed in reverse order.

#include "session/session_service.h"

#include <memory>
#include <utility>
#include <vector>

namespace quorvell {

class AccountSession {
public:
    enum class Phase { created, local, network, stopped };

    AccountSession() = default;
    // Stops the services if stop() was not called, then destroys them
    // newest first.
    ~AccountSession();
    AccountSession(const AccountSession&) = delete;
    AccountSession& operator=(const AccountSession&) = delete;

    // Creates a service after the ones it depends on; only before start.
    template <class T, class... Args> T& add(Args&&... args)
    {
        auto service = std::make_unique<T>(std::forward<Args>(args)...);
        T& ref = *service;
        _addService(std::move(service));
        return ref;
    }

    // Each phase runs once and in order; a repeated or late call does nothing.
    void startLocal();
    void startNetwork();
    void stop();
    Phase phase() const { return _phase; }

private:
    void _addService(std::unique_ptr<SessionService> service);

    std::vector<std::unique_ptr<SessionService>> _services;
    Phase _phase = Phase::created;
};

} // namespace quorvell
