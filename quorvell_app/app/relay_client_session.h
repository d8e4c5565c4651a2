#pragma once

// The controller's relay session over the real relay client: the client
// itself plus a plain health probe of the relay's HTTP base. The
// connection-changed callback names this session, so the controller can
// ignore events of a session it has replaced.

#include "connectivity/relay_session.h"
#include "core/lifetime.h"
#include "transport/relay_client.h"

#include <functional>
#include <memory>

namespace quorvell {

class ResilientHttpClient;

class RelayClientSession final : public RelaySession {
public:
    static constexpr int64_t kHealthTimeoutMs = 10'000;

    // The config's onConnectionChanged and onFirstDrainCompleted are replaced:
    // connection changes go to `onConnectionChanged` with this session, and
    // the first drain is remembered before `onFirstDrain` runs.
    RelayClientSession(RuntimeContext& ctx, RelayClientConfig config,
        std::function<void(RelaySession*, bool)> onConnectionChanged, std::function<void()> onFirstDrain);
    ~RelayClientSession() override;

    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> pumpInbox(bool force) override;
    QCoro::Task<void> pumpOutbox() override;
    void markWsStaleAndReconnect(bool urgent) override;
    void requestReconnect() override { _client->reconnectWithBackoff(); }
    QCoro::Task<ServiceHealthStatus> healthStatus() override;
    QString wsLifecycleSummary() const override;
    bool inboundFirstDrainDone() const override { return _firstDrainDone; }
    bool awaitingGreeting(int64_t nowMs) const override;
    RelayHttpApi* httpApi() override { return &_client->httpApi(); }
    void setForceInboxSingleFlight(bool on) override { _client->forceInboxSingleFlight = on; }

    RelayClient& client() { return *_client; }

private:
    RuntimeContext& _ctx;
    QUrl _httpBaseUrl;
    std::unique_ptr<ResilientHttpClient> _health;
    std::unique_ptr<RelayClient> _client;
    bool _firstDrainDone = false;
    int64_t _greetingSentAtMs = 0;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
