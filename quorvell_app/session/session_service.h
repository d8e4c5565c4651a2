#pragma once

// What a service of an account's session does at each start-up phase. The
// session calls the phases in order on every service (in creation order) and
// stop() in reverse; a phase a service has nothing for stays empty.

namespace quorvell {

class SessionService {
public:
    virtual ~SessionService() = default;
    // A short name for the log.
    virtual const char* serviceName() const = 0;
    // The local phase: preferences and the store, nothing on the network.
    virtual void startLocal() { }
    // The network phase, after every service's local phase.
    virtual void startNetwork() { }
    // Cancels the service's timers and ends its work; the service is
    // destroyed later, so a suspended coroutine may still resume into it
    // and must find it stopped.
    virtual void stop() { }
};

} // namespace quorvell
