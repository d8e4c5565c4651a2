#include "app/relay_client_session.h"

#include "core/runtime_context.h"
#include "transport/http_message.h"
#include "transport/resilient_http_client.h"

namespace quorvell {

RelayClientSession::RelayClientSession(RuntimeContext& ctx, RelayClientConfig config,
    std::function<void(RelaySession*, bool)> onConnectionChanged, std::function<void()> onFirstDrain)
    : _ctx(ctx)
    , _httpBaseUrl(config.httpBaseUrl)
    , _health(std::make_unique<ResilientHttpClient>(ctx, config.clientBuild))
{
    _health->setTransportPaths(config.transportPaths);
    config.onConnectionChanged = [this, handler = std::move(onConnectionChanged)](bool online) {
        if (handler) {
            handler(this, online);
        }
    };
    config.onFirstDrainCompleted = [this, handler = std::move(onFirstDrain)] {
        _firstDrainDone = true;
        if (handler) {
            handler();
        }
    };
    _client = std::make_unique<RelayClient>(ctx, std::move(config));
}

RelayClientSession::~RelayClientSession() = default;

QCoro::Task<void> RelayClientSession::connect()
{
    // Returns once the greeting is sent; the answer comes as a connection event.
    auto alive = _lifetime.token();
    QCoro::Task<void> connecting = _client->connect();
    co_await std::move(connecting);
    if (alive && _client->greetingPending()) {
        _greetingSentAtMs = _ctx.clock().nowMs();
    }
}

bool RelayClientSession::awaitingGreeting(int64_t nowMs) const
{
    return _client->greetingPending() && _greetingSentAtMs != 0
        && nowMs - _greetingSentAtMs < RelayClient::kConnectTimeoutMs;
}

QCoro::Task<void> RelayClientSession::disconnect()
{
    return _client->disconnect();
}

QCoro::Task<void> RelayClientSession::close()
{
    _health->close();
    return _client->close();
}

QCoro::Task<void> RelayClientSession::pumpInbox(bool force)
{
    return _client->pumpInbox(force);
}

QCoro::Task<void> RelayClientSession::pumpOutbox()
{
    return _client->pumpOutbox();
}

void RelayClientSession::markWsStaleAndReconnect(bool urgent)
{
    _client->markWsStaleAndReconnect(urgent);
}

QString RelayClientSession::wsLifecycleSummary() const
{
    return _client->wsLifecycleSummary();
}

QCoro::Task<ServiceHealthStatus> RelayClientSession::healthStatus()
{
    const QString service = QStringLiteral("relay");
    try {
        HttpRequest request;
        QUrl url = _httpBaseUrl;
        QString path = url.path();
        while (path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        url.setPath(path + QStringLiteral("/health"));
        url.setQuery(QStringLiteral("client_protocol_version=1"));
        request.url = url;
        request.timeoutMs = kHealthTimeoutMs;
        const HttpResponse response = co_await _health->send(std::move(request));
        if ((response.status >= 200 && response.status < 300) || response.status == 426) {
            co_return ServiceHealthStatus::fromHttpResponse(service, response.text());
        }
    } catch (const std::exception&) {
    }
    co_return ServiceHealthStatus::unreachable(service);
}

} // namespace quorvell
