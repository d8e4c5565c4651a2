#include "transport/relay_client.h"
#include "transport/relay_util_p.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "security/auth_signer.h"
#include "transport/relay_http_api.h"
#include "transport/resilient_http_client.h"
#include "transport/resilient_web_socket.h"
#include "transport/server_clock.h"
#include "transport/transport_paths.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quorvell {

using relay_util::num;
using relay_util::squashed;

namespace {

// Closes a socket best effort, waiting at most timeoutMs; never fails.
QCoro::Task<void> closeQuietly(std::shared_ptr<ResilientWebSocket> ws, int64_t timeoutMs)
{
    ws->onText = nullptr;
    ws->onDone = nullptr;
    if (!ws->isOpen()) {
        ws->abort();
        co_return;
    }
    try {
        co_await ws->close(timeoutMs);
    } catch (...) {
        ws->abort();
    }
}

} // namespace

// ---- AttestedSenders ----

AttestedSenders& AttestedSenders::of(RuntimeContext& ctx)
{
    return ctx.slot<AttestedSenders>();
}

void AttestedSenders::record(const QString& msgId, const QString& fromDeviceId)
{
    const QString id = msgId.trimmed();
    const QString from = fromDeviceId.trimmed();
    if (id.isEmpty() || from.isEmpty()) {
        return;
    }
    if (_byMsgId.erase(id) > 0) {
        _order.erase(std::find(_order.begin(), _order.end(), id));
    }
    _byMsgId[id] = from;
    _order.push_back(id);
    while (_order.size() > kMaxEntries) {
        _byMsgId.erase(_order.front());
        _order.erase(_order.begin());
    }
}

std::optional<QString> AttestedSenders::lookup(const QString& msgId) const
{
    const auto it = _byMsgId.find(msgId.trimmed());
    return it == _byMsgId.end() ? std::nullopt : std::optional<QString>(it->second);
}

std::optional<QString> AttestedSenders::forget(const QString& msgId)
{
    const QString id = msgId.trimmed();
    const auto it = _byMsgId.find(id);
    if (it == _byMsgId.end()) {
        return std::nullopt;
    }
    QString from = it->second;
    _byMsgId.erase(it);
    _order.erase(std::find(_order.begin(), _order.end(), id));
    return from;
}

// ---- OutgoingMessageScheduler ----

OutgoingMessageScheduler::OutgoingMessageScheduler(RelayOutboxPort& outbox, Scheduler& scheduler, QString workerId)
    : _outbox(outbox)
    , _scheduler(scheduler)
    , _workerId(std::move(workerId))
{
}

QCoro::Task<std::vector<OutboxRow>> OutgoingMessageScheduler::leaseDue()
{
    const int64_t now = _scheduler.nowMs();
    co_return co_await _outbox.outboxLeaseDue(now, now - kStaleLeaseMs, _workerId);
}

QCoro::Task<void> OutgoingMessageScheduler::releaseLease(QString msgId)
{
    co_await _outbox.outboxReleaseLease(std::move(msgId), _workerId);
}

QCoro::Task<int64_t> OutgoingMessageScheduler::recoverStaleLeases()
{
    co_return co_await _outbox.outboxRecoverStaleLeases(_scheduler.nowMs() - kStaleLeaseMs);
}

// ---- RelayClient: construction ----

namespace {
template <class Port> Port& relayStorePortOrThrow(Port* port, const char* side)
{
    if (port == nullptr) {
        throw std::invalid_argument(std::string("relay client without its ") + side + " store");
    }
    return *port;
}
} // namespace

RelayClient::RelayClient(RuntimeContext& ctx, RelayClientConfig config)
    : _ctx(ctx)
    , _scheduler(ctx.scheduler())
    , _config(std::move(config))
    , _outbox(relayStorePortOrThrow(_config.outbox.get(), "outbox"))
    , _inbox(relayStorePortOrThrow(_config.inbox.get(), "inbox"))
    , _deviceId(_config.deviceId)
{
    auto keys = _config.responseKeys;
    auto inner = std::make_unique<ResilientHttpClient>(ctx, _config.clientBuild);
    inner->setTransportPaths(_config.transportPaths);
    _http = std::make_shared<SignedResponseClient>(
        ctx, std::move(inner), [keys] { return keys ? keys() : TrustedResponseKeys{}; });
    // The HTTP API loads the identity key on its own first use, the same way.
    auto deviceKeys = std::make_shared<std::optional<DeviceKeys>>(_config.deviceKeys);
    auto loader
        = [deviceKeys, deviceId = _deviceId, profileId = _config.profileId]() -> QCoro::Task<crypto::Ed25519KeyPair> {
        if (!deviceKeys->has_value()) {
            throw std::logic_error("relay client without device keys");
        }
        co_return co_await (*deviceKeys)->loadIdentityKeyPair(deviceId, profileId);
    };
    _httpApi = std::make_unique<RelayHttpApi>(ctx, _deviceId, _config.httpBaseUrl, _http, loader, _config.clientBuild);
    if (!_config.random) {
        _config.random = [](int64_t bound) {
            return bound <= 0 ? int64_t{0}
                              : static_cast<int64_t>(QRandomGenerator::global()->bounded(static_cast<qint64>(bound)));
        };
    }
}

RelayClient::~RelayClient()
{
    _closed = true;
    for (uint64_t* timer :
        {&_reconnectTimer, &_pingTimer, &_gapTimer, &_deliveryRetryTimer, &_parkedAckFlushTimer, &_rateLimitTimer}) {
        if (*timer != 0) {
            _scheduler.cancel(*timer);
            *timer = 0;
        }
    }
    if (_channel) {
        _channel->onText = nullptr;
        _channel->onDone = nullptr;
        _channel->abort();
    }
    // Requests still in flight keep the HTTP client alive through their
    // frames; ended now, they unwind on the next turn instead of waiting
    // for an answer that nobody reads.
    _http->abortAll();
}

int64_t RelayClient::_nowMs() const
{
    return _scheduler.nowMs();
}

int64_t RelayClient::_jitter(int64_t bound)
{
    return _config.random(bound);
}

void RelayClient::_event(const char* area, const char* name, const DiagFields& fields)
{
    _ctx.diag().event(QString::fromLatin1(area), QString::fromLatin1(name), fields);
}

// ---- Session ----

QCoro::Task<void> RelayClient::connect()
{
    if (_connecting || _closed) {
        co_return;
    }
    _connecting = true;
    auto alive = _lifetime.token();
    co_await disconnect();
    if (!alive || _closed) {
        co_return;
    }
    _wsReady = false;
    const int64_t stored = co_await _config.loadNextSeq();
    if (!alive) {
        co_return;
    }
    _nextSeq = std::max<int64_t>(1, stored);

    auto ws = std::make_shared<ResilientWebSocket>(_scheduler);
    _channel = ws;
    const uint64_t gen = ++_channelGen;
    std::exception_ptr failure;
    try {
        try {
            ResilientWebSocket::Options options{kConnectTimeoutMs, 0, {}, kMaxIncomingMessageBytes};
            QUrl url = _config.wsUrl;
            const auto paths
                = _config.transportPaths ? _config.transportPaths : _ctx.slot<ActiveTransportPaths>().current();
            if (paths && paths->handles(url)) {
                options.headers = paths->headersFor(url);
                url = paths->rewrite(url);
            }
            co_await ws->open(url, options);
        } catch (const WebSocketError& e) {
            if (QString::fromUtf8(e.what()).contains(QStringLiteral("timed out"))) {
                throw WebSocketError("relay websocket ready timeout after 6s");
            }
            throw;
        }
        if (!alive) {
            co_return;
        }
        co_await _loadIdentityKeyPair();
        if (!alive) {
            co_return;
        }
        if (_channel != ws) {
            throw WebSocketError("relay websocket replaced while opening");
        }
        const int64_t ts = ServerClock::instance(_ctx).nowMs();
        const QString nonce = AuthSigner::randomNonceB64();
        const QString sig
            = AuthSigner::signEd25519B64(*_identityKeyPair, AuthSigner::relayHelloMessage(_deviceId, nonce, ts));
        ws->onText = [this, gen, alive](const QString& text) {
            if (alive) {
                _onText(gen, text);
            }
        };
        ws->onDone = [this, gen, alive] {
            if (alive) {
                _onDone(gen);
            }
        };
        if (!ws->sendText(ClientMsg::helloAuth(_config.clientBuild, _deviceId, nonce, sig, ts))) {
            throw WebSocketError("relay hello could not be sent");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        _connecting = false;
        co_return;
    }
    if (!alive) {
        std::rethrow_exception(failure);
    }
    const bool superseded = _channel != ws;
    if (!superseded) {
        _channel.reset();
        ++_channelGen;
    }
    detach(closeQuietly(ws, 2000), &_ctx.diag(), "relay_close");
    if (!superseded) {
        // A connect that replaced this one owns the state from here.
        _wsReady = false;
        _setConnected(false);
        _connecting = false;
        _scheduleReconnect();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> RelayClient::disconnect()
{
    for (uint64_t* timer : {&_reconnectTimer, &_deliveryRetryTimer, &_gapTimer}) {
        if (*timer != 0) {
            _scheduler.cancel(*timer);
            *timer = 0;
        }
    }
    _lastGapSeq.reset();
    _deliveryFailures.clear();
    _stopPingTimer();
    std::shared_ptr<ResilientWebSocket> ws = std::move(_channel);
    _channel.reset();
    ++_channelGen;
    if (ws) {
        auto alive = _lifetime.token();
        co_await closeQuietly(ws, 2000);
        if (!alive) {
            co_return;
        }
    }
    _wsReady = false;
    _setConnected(false);
    _connecting = false;
}

QCoro::Task<void> RelayClient::close()
{
    if (_rateLimitTimer != 0) {
        _scheduler.cancel(_rateLimitTimer);
        _rateLimitTimer = 0;
    }
    auto alive = _lifetime.token();
    co_await disconnect();
    if (!alive) {
        co_return;
    }
    _closed = true;
    if (_parkedAckFlushTimer != 0) {
        _scheduler.cancel(_parkedAckFlushTimer);
        _parkedAckFlushTimer = 0;
    }
    _http->close();
}

QCoro::Task<void> RelayClient::_loadIdentityKeyPair()
{
    if (_identityKeyPair) {
        co_return;
    }
    auto alive = _lifetime.token();
    crypto::Ed25519KeyPair pair = co_await _config.deviceKeys->loadIdentityKeyPair(_deviceId, _config.profileId);
    if (alive && !_identityKeyPair) {
        _identityKeyPair.emplace(std::move(pair));
    }
}

void RelayClient::_setConnected(bool value)
{
    if (value == _connected) {
        return;
    }
    _connected = value;
    if (_config.onConnectionChanged) {
        _config.onConnectionChanged(value);
    }
}

void RelayClient::reconnectWithBackoff()
{
    if (_closed || _connecting || _channel != nullptr || _reconnectTimer != 0) {
        return;
    }
    _scheduleReconnect();
}

void RelayClient::_scheduleReconnect()
{
    if (_reconnectTimer != 0 || _closed) {
        return;
    }
    _reconnectAttempt = std::min(_reconnectAttempt + 1, 10);
    const int64_t base = std::min<int64_t>(400LL << (_reconnectAttempt - 1), 8000);
    const int64_t delay = base + _jitter(250) + _reconnectExtraDelayMs;
    _reconnectExtraDelayMs = 0;
    auto alive = _lifetime.token();
    _reconnectTimer = _scheduler.singleShot(delay, [this, alive] {
        if (!alive) {
            return;
        }
        _reconnectTimer = 0;
        auto run = [](RelayClient* self, LifetimeToken token) -> QCoro::Task<void> {
            try {
                co_await self->connect();
            } catch (...) {
                if (token && !self->_closed) {
                    self->_scheduleReconnect();
                }
            }
        };
        detach(run(this, alive), &_ctx.diag(), "relay_reconnect");
    });
}

void RelayClient::_stopPingTimer()
{
    if (_pingTimer != 0) {
        _scheduler.cancel(_pingTimer);
        _pingTimer = 0;
    }
    _pingOutstanding = false;
}

void RelayClient::_startPingTimer()
{
    _stopPingTimer();
    auto alive = _lifetime.token();
    _pingTimer = _scheduler.periodic(kPingIntervalMs, [this, alive] {
        if (!alive) {
            return;
        }
        if (!_wsReady || !_channel) {
            _stopPingTimer();
            return;
        }
        if (_pingOutstanding) {
            _pingOutstanding = false;
            markWsStaleAndReconnect();
            return;
        }
        if (_nowMs() - _lastFrameAtMs >= kPingAfterSilenceMs) {
            _pingOutstanding = true;
            if (!_sendFrame(ClientMsg::ping())) {
                markWsStaleAndReconnect();
            }
        }
    });
}

bool RelayClient::_sendFrame(const QString& text)
{
    // A send that fails closes the socket (ResilientWebSocket), never leaves it half open.
    const std::shared_ptr<ResilientWebSocket> ws = _channel;
    return ws && ws->sendText(text);
}

void RelayClient::_detachSocket()
{
    std::shared_ptr<ResilientWebSocket> ws = std::move(_channel);
    _channel.reset();
    ++_channelGen;
    if (ws) {
        ws->onText = nullptr;
        ws->onDone = nullptr;
        ws->abort();
    }
}

void RelayClient::markWsStaleAndReconnect(bool urgent)
{
    if (urgent) {
        if (_reconnectTimer != 0) {
            _scheduler.cancel(_reconnectTimer);
            _reconnectTimer = 0;
        }
        _reconnectAttempt = 0;
        _reconnectExtraDelayMs = 0;
    } else if (!_wsReady && _reconnectTimer != 0) {
        return;
    }
    _stopPingTimer();
    _wsReady = false;
    std::shared_ptr<ResilientWebSocket> ws = std::move(_channel);
    _channel.reset();
    ++_channelGen;
    if (ws) {
        detach(closeQuietly(ws, 500), &_ctx.diag(), "relay_close");
    }
    _setConnected(false);
    _connecting = false;
    _scheduleReconnect();
}

void RelayClient::_onDone(uint64_t gen)
{
    if (gen != _channelGen || !_channel) {
        return;
    }
    const auto code = _channel->closeCode();
    _logWsClosed(code, _channel->closeReason(), QStringLiteral("done"));
    std::shared_ptr<ResilientWebSocket> ws = std::move(_channel);
    _channel.reset();
    ++_channelGen;
    _stopPingTimer();
    _wsReady = false;
    _setConnected(false);
    _scheduleReconnect();
    // The socket object may be the sender of this very call: let it go later.
    _scheduler.post([ws] {});
}

void RelayClient::_logWsClosed(std::optional<int> code, const QString& detail, const QString& why)
{
    const int64_t now = _nowMs();
    const int64_t lived = _wsUpSinceMs > 0 ? now - _wsUpSinceMs : -1;
    const QString d = squashed(detail, QStringLiteral("_"));
    _event("relay", "ws_closed",
        {{QStringLiteral("why"), why}, {QStringLiteral("code"), num(code.value_or(-1))},
            {QStringLiteral("detail"), d.isEmpty() ? QStringLiteral("—") : d}, {QStringLiteral("lived_ms"), num(lived)},
            {QStringLiteral("since_activity_ms"), num(_lastFrameAtMs > 0 ? now - _lastFrameAtMs : -1)}});
    ++_wsDropCount;
    _lastDropAtMs = now;
    _lastDropWhy = why;
    _lastDropCode = code.value_or(-1);
    _lastDropLivedMs = lived;
    if (lived > 0) {
        _wsOnlineTotalMs += lived;
    }
    const QString key = code.value_or(0) > 0 ? why + u'/' + QString::number(*code) : why;
    auto it = std::find_if(
        _dropReasonCounts.begin(), _dropReasonCounts.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == _dropReasonCounts.end()) {
        _dropReasonCounts.emplace_back(key, 1);
    } else {
        ++it->second;
    }
    _wsUpSinceMs = 0;
}

void RelayClient::_onText(uint64_t gen, const QString& text)
{
    if (gen != _channelGen) {
        return;
    }
    _lastFrameAtMs = _nowMs();
    ServerMsg msg;
    try {
        msg = parseServerMsg(text);
    } catch (const std::exception&) {
        return;
    }
    DiagLog* log = &_ctx.diag();
    if (const auto* welcome = std::get_if<relay::Welcome>(&msg)) {
        if (welcome->nextSeq < _nextSeq) {
            _event("relay", "welcome_lower",
                {{QStringLiteral("from"), num(_nextSeq)}, {QStringLiteral("to"), num(welcome->nextSeq)}});
            _nextSeq = welcome->nextSeq;
        }
        _wsReady = true;
        _wsUpSinceMs = _nowMs();
        ++_wsConnectCount;
        _event("relay", "ws_open");
        _setConnected(true);
        _sendFrame(ClientMsg::fetchPending(_deviceId, _nextSeq));
        _reconnectAttempt = 0;
        _startPingTimer();
        detach(_drainPendingAcks(), log, "relay_acks");
        auto recoverAndPump = [](RelayClient* self, LifetimeToken alive) -> QCoro::Task<void> {
            try {
                co_await self->_outgoingScheduler().recoverStaleLeases();
            } catch (...) {
            }
            if (alive) {
                co_await self->pumpOutbox();
            }
        };
        detach(recoverAndPump(this, _lifetime.token()), log, "relay_outbox");
    } else if (std::holds_alternative<relay::Pong>(msg)) {
        _pingOutstanding = false;
        _lastFrameAtMs = _nowMs();
    } else if (const auto* error = std::get_if<relay::ErrorMsg>(&msg)) {
        if (_config.onServerError) {
            _config.onServerError(error->code, error->message);
        }
        if (relay::endsSession(error->code)) {
            _wsReady = false;
            _setConnected(false);
            if (error->code == u"session_replaced") {
                _reconnectExtraDelayMs = 5000;
            }
            if (const std::shared_ptr<ResilientWebSocket> ws = _channel) {
                // The done handler records the drop and schedules the reconnect.
                auto closeKeepingHandlers = [](std::shared_ptr<ResilientWebSocket> s) -> QCoro::Task<void> {
                    try {
                        co_await s->close(2000);
                    } catch (...) {
                        s->abort();
                    }
                };
                detach(closeKeepingHandlers(ws), log, "relay_close");
            }
        }
    } else if (const auto* sendError = std::get_if<relay::SendErrorMsg>(&msg)) {
        detach(_handleWsSendError(sendError->code, sendError->message, sendError->msgId), log, "relay_outbox");
    } else if (const auto* deliver = std::get_if<relay::Deliver>(&msg)) {
        detach(_onDeliverFrame(*deliver), log, "relay_inbox");
    } else if (const auto* sentOk = std::get_if<relay::SentOk>(&msg)) {
        detach(_handleSentOk(*sentOk), log, "relay_outbox");
    }
}

// ---- Rate-limit gate ----

void RelayClient::_noteRateLimited(const QString& where)
{
    if (_isRateLimited()) {
        return;
    }
    const int64_t pause = _rateLimitBackoffMs == 0 ? rateLimitBackoffStartMsForTest
                                                   : std::clamp<int64_t>(_rateLimitBackoffMs * 2, 1000, 30000);
    _rateLimitBackoffMs = pause;
    _rateLimitedUntilMs = _nowMs() + pause;
    _event("relay", "rate_limited_backoff",
        {{QStringLiteral("where"), where}, {QStringLiteral("backoff_ms"), num(pause)}});
}

bool RelayClient::_isRateLimited()
{
    if (_rateLimitedUntilMs == 0) {
        return false;
    }
    const int64_t now = _nowMs();
    if (_rateLimitedUntilMs - now > 30000) {
        _rateLimitedUntilMs = 0;
        _rateLimitBackoffMs = 0;
        return false;
    }
    return now < _rateLimitedUntilMs;
}

void RelayClient::_noteRelayRequestSucceeded()
{
    if (_rateLimitedUntilMs != 0 || _rateLimitBackoffMs != 0) {
        _rateLimitedUntilMs = 0;
        _rateLimitBackoffMs = 0;
        _event("relay", "rate_limit_cleared");
    }
}

// ---- Diagnostic summary ----

QString RelayClient::wsLifecycleSummary() const
{
    if (_wsConnectCount == 0 && _wsDropCount == 0) {
        return {};
    }
    const int64_t now = _nowMs();
    auto secs = [](int64_t ms) { return QString::number(std::llround(static_cast<double>(ms) / 1000.0)); };
    QStringList parts{QStringLiteral("подъёмов=") + QString::number(_wsConnectCount),
        QStringLiteral("обрывов=") + QString::number(_wsDropCount),
        _wsUpSinceMs == 0 ? QStringLiteral("сейчас НЕ подключён")
                          : QStringLiteral("сейчас живёт=") + secs(now - _wsUpSinceMs) + QStringLiteral("с"),
        QStringLiteral("суммарно в сети=") + secs(_wsOnlineTotalMs) + QStringLiteral("с")};
    if (_wsDropCount > 0) {
        QString last = QStringLiteral("последний обрыв: why=") + _lastDropWhy + QStringLiteral(" code=")
            + QString::number(_lastDropCode) + QStringLiteral(" прожил=")
            + (_lastDropLivedMs < 0 ? QStringLiteral("?") : secs(_lastDropLivedMs) + QStringLiteral("с")) + u' '
            + (_lastDropAtMs == 0 ? QString() : u'(' + secs(now - _lastDropAtMs) + QStringLiteral("с назад)"));
        if (!_dropReasonCounts.empty()) {
            QStringList counts;
            for (const auto& [key, count] : _dropReasonCounts) {
                counts.append(key + u'×' + QString::number(count));
            }
            last += QStringLiteral("причины: ") + counts.join(u' ');
        }
        parts.append(last);
    }
    return parts.join(QStringLiteral(" · "));
}

// ---- Signed HTTP ----

QUrl RelayClient::_url(const QString& path) const
{
    return _config.httpBaseUrl.resolved(QUrl(path, QUrl::StrictMode));
}

QCoro::Task<HttpResponse> RelayClient::_signedSend(
    QByteArray method, QUrl url, QByteArray body, std::function<QByteArray(int64_t, QString)> text)
{
    auto alive = _lifetime.token();
    co_await _loadIdentityKeyPair();
    if (!alive) {
        throw HttpTransportError("relay client closed");
    }
    // A device whose clock is off is told so with a 401 and the relay's
    // date: it signs once more with the corrected time instead of failing.
    SignedSend send = [this, method, url, body, text](
                          int64_t tsMs, bool) { return _signedSendOnce(method, url, body, text, tsMs); };
    co_return co_await sendSignedWithClockRetry(ServerClock::instance(_ctx), std::move(send));
}

QCoro::Task<HttpResponse> RelayClient::_signedSendOnce(
    QByteArray method, QUrl url, QByteArray body, std::function<QByteArray(int64_t, QString)> text, int64_t tsMs)
{
    if (!_identityKeyPair) {
        throw HttpTransportError("relay client closed");
    }
    const QString nonce = AuthSigner::randomNonceB64();
    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.timeoutMs = kHttpTimeoutMs;
    if (!body.isEmpty()) {
        request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
    }
    request.headers.append({QByteArray("x-quorvell-device-id"), _deviceId.toUtf8()});
    request.headers.append({QByteArray("x-quorvell-ts-ms"), QByteArray::number(static_cast<qlonglong>(tsMs))});
    request.headers.append({QByteArray("x-quorvell-nonce-b64"), nonce.toUtf8()});
    request.headers.append({QByteArray("x-quorvell-signature-b64"),
        AuthSigner::signEd25519B64(*_identityKeyPair, text(tsMs, nonce)).toUtf8()});
    request.body = std::move(body);
    const std::shared_ptr<SignedResponseClient> http = _http;
    co_return co_await http->send(std::move(request));
}

// ---- Pending check and scheduled cancel ----

QCoro::Task<std::optional<int64_t>> RelayClient::pendingCheck(QStringList msgIds, QString toDeviceId)
{
    const QString to = toDeviceId.trimmed();
    if (to.isEmpty() || msgIds.isEmpty()) {
        co_return std::nullopt;
    }
    try {
        Json ids = Json::array();
        for (const QString& id : msgIds) {
            ids.push_back(id.toStdString());
        }
        const QByteArray body = QByteArray::fromStdString(
            Json{{"device_id", _deviceId.toStdString()}, {"to_device_id", to.toStdString()}, {"msg_ids", ids}}.dump());
        const QString self = _deviceId;
        std::function<QByteArray(int64_t, QString)> text = [self, to, msgIds](int64_t ts, QString nonce) {
            return AuthSigner::relayHttpPendingCheckMessage(self, to, msgIds, ts, nonce);
        };
        const HttpResponse r = co_await _signedSend("POST", _url(QStringLiteral("/v1/pending_check")), body, text);
        if (r.status / 100 != 2) {
            co_return std::nullopt;
        }
        const Json j = parseJsonOrThrow(r.body);
        if (!j.is_object()) {
            co_return std::nullopt;
        }
        int64_t count = 0;
        if (const auto it = j.find("still_pending"); it != j.end() && it->is_array()) {
            for (const auto& v : *it) {
                count += v.is_string() ? 1 : 0;
            }
        }
        co_return count;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<bool>> RelayClient::cancelScheduled(QString msgId, QString toDeviceId)
{
    try {
        const QByteArray body = QByteArray::fromStdString(Json{{"device_id", _deviceId.toStdString()},
            {"to_device_id", toDeviceId.toStdString()},
            {"msg_id", msgId.toStdString()}}.dump());
        const QString self = _deviceId;
        std::function<QByteArray(int64_t, QString)> text = [self, toDeviceId, msgId](int64_t ts, QString nonce) {
            return AuthSigner::relayHttpCancelScheduledMessage(self, toDeviceId, msgId, ts, nonce);
        };
        const HttpResponse r = co_await _signedSend("POST", _url(QStringLiteral("/v1/cancel_scheduled")), body, text);
        if (r.status / 100 != 2) {
            co_return std::nullopt;
        }
        const Json j = parseJsonOrThrow(r.body);
        bool cancelled = false;
        if (j.is_object()) {
            const auto it = j.find("cancelled");
            cancelled = it != j.end() && it->is_boolean() && it->get<bool>();
        }
        co_return cancelled;
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace quorvell
