#pragma once

// The services of one signed-in account. They are created in dependency
// order (a service takes the ones before it through its constructor), go
// through the start-up phases together (every service's local phase before
// any network phase) and are stopped and destroyed in reverse order. The
// account's resources (the store, the clients, the session managers) belong to
// the session too: made before the services use them, released after the
// services are gone.

#include "session/account_resources.h"
#include "session/session_service.h"

#include <memory>
#include <utility>
#include <vector>

namespace quorvell {

class AccountSession {
public:
    enum class Phase { created, local, network, stopped };

    AccountSession() = default;
    // Stops the services if stop() was not called, destroys them newest
    // first, then releases the resources.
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

    // What the services use at run time; filled and emptied by the owner of
    // the session as start-up, recovery and dispose go.
    AccountResources& resources() { return _resources; }
    const AccountResources& resources() const { return _resources; }

private:
    void _addService(std::unique_ptr<SessionService> service);

    // Declared first: released after the services.
    AccountResources _resources;
    std::vector<std::unique_ptr<SessionService>> _services;
    Phase _phase = Phase::created;
};

} // namespace quorvell
