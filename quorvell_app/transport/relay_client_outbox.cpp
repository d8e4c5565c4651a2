// The outbox of the relay client: leases due rows of the store's outbox and
// hands them to the relay, over the socket when it is ready, else over the
// signed HTTP route.

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "security/auth_signer.h"
#include "transport/relay_client.h"
#include "transport/relay_util_p.h"

#include <algorithm>
#include <typeinfo>

namespace quorvell {

using relay_util::num;

int64_t RelayClient::_retryDelayMsForAttempt(int64_t attempt)
{
    const int64_t n = std::clamp<int64_t>(attempt, 1, 16);
    return std::min<int64_t>(800LL << (n - 1), 30000) + _jitter(350);
}

QString RelayClient::_safeErrorText(const QString& text)
{
    QString t = text;
    t.replace(u'\n', u' ').replace(u'\r', u' ');
    if (t.size() > 180) {
        t = t.left(180) + QStringLiteral("…");
    }
    return t;
}

OutgoingMessageScheduler& RelayClient::_outgoingScheduler()
{
    if (!_outgoing) {
        const QString worker = QStringLiteral("msg-worker-%1-%2").arg(_nowMs() * 1000).arg(_jitter(1048576));
        _outgoing = std::make_unique<OutgoingMessageScheduler>(_outbox, _scheduler, worker);
    }
    return *_outgoing;
}

QCoro::Task<void> RelayClient::pumpOutbox()
{
    _pumpRequested = true;
    const int64_t now = _nowMs();
    if (_pumping) {
        if (now - _pumpStartedAtMs <= kStuckFlagMs) {
            co_return;
        }
        _event("outbox", "pump_force_cleared", {{QStringLiteral("stuck_ms"), num(now - _pumpStartedAtMs)}});
        ++_pumpGeneration;
    }
    _pumping = true;
    _pumpStartedAtMs = now;
    const uint64_t generation = ++_pumpGeneration;
    auto alive = _lifetime.token();
    try {
        while (_pumpRequested) {
            _pumpRequested = false;
            const bool overSocket = _channel && _wsReady;
            for (int i = 0; i < 8; ++i) {
                bool more = false;
                if (overSocket) {
                    more = co_await _pumpOutboxWsBatch();
                } else {
                    more = co_await _pumpOutboxHttpBatch();
                }
                if (!alive) {
                    co_return;
                }
                if (!more) {
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        if (!alive) {
            co_return;
        }
        _event("outbox", "pump_failed", {{QStringLiteral("err"), QString::fromLatin1(typeid(e).name())}});
    }
    if (_pumpGeneration == generation) {
        _pumping = false;
    }
    if (_pumpRequested) {
        detach(pumpOutbox(), &_ctx.diag(), "relay_outbox");
    }
}

QCoro::Task<void> RelayClient::_attemptLog(const OutboxRow& row, int64_t attempt, int64_t t0, const QString& transport,
    const QString& result, std::optional<QString> errorCode, std::optional<QString> errorMessage,
    std::optional<int64_t> latencyMs)
{
    const int64_t now = _nowMs();
    MessageAttempt a;
    a.correlationId = row.correlationId;
    a.localEventId = row.eventIdRef;
    a.msgId = row.msgId;
    a.toDeviceId = row.toDeviceId;
    a.startedAtMs = t0;
    a.finishedAtMs = now;
    a.attemptIndex = attempt;
    a.transport = transport;
    a.result = result;
    a.errorCode = std::move(errorCode);
    a.errorMessageRedacted = std::move(errorMessage);
    a.latencyMs = latencyMs.value_or(now - t0);
    co_await _outbox.messageAttemptLogAppend(std::move(a));
}

QCoro::Task<std::optional<int64_t>> RelayClient::_commonRowChecks(OutboxRow row, int64_t t0)
{
    // The client may go while a write waits: nothing of it is touched after.
    auto alive = _lifetime.token();
    if (row.createdAtMs > 0 && row.ttlSeconds > 0 && row.createdAtMs + row.ttlSeconds * 1000 < t0) {
        const QString message = QStringLiteral("message ttl expired before relay send");
        co_await _attemptLog(
            row, row.attemptCount, t0, {}, QStringLiteral("expired"), QStringLiteral("ttl_expired"), message, 0);
        if (!alive) {
            co_return std::nullopt;
        }
        co_await _outbox.outboxMarkFailed(
            row.msgId, QStringLiteral("ttl_expired"), QStringLiteral("ttl_expired"), message);
        co_return std::nullopt;
    }
    if (row.attemptCount >= 6) {
        const QString message = QStringLiteral("max relay send attempts reached");
        co_await _attemptLog(
            row, row.attemptCount, t0, {}, QStringLiteral("exhausted"), QStringLiteral("retry_exhausted"), message, 0);
        if (!alive) {
            co_return std::nullopt;
        }
        co_await _outbox.outboxMarkFailed(
            row.msgId, QStringLiteral("retry_exhausted"), QStringLiteral("retry_exhausted"), message);
        co_return std::nullopt;
    }
    co_return row.attemptCount + 1;
}

QCoro::Task<std::optional<QString>> RelayClient::_rowDeviceDigest(OutboxRow row)
{
    if (!deviceCheckDigestForRow) {
        co_return std::nullopt;
    }
    try {
        co_return co_await deviceCheckDigestForRow(std::move(row));
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> RelayClient::_sendOutboxRowOverWs(OutboxRow row)
{
    auto alive = _lifetime.token();
    const std::optional<QString> digest = co_await _rowDeviceDigest(row);
    if (!alive) {
        co_return;
    }
    const int64_t t0 = _nowMs();
    const std::optional<int64_t> attempt = co_await _commonRowChecks(row, t0);
    if (!alive || !attempt) {
        co_return;
    }
    const int64_t delay = _retryDelayMsForAttempt(*attempt);
    const QString frame = ClientMsg::send(row.ciphertextB64, row.deliverAtMs, row.msgId,
        relay::isOnlineOnlyOutboxRow(row), digest, row.toDeviceId, row.transportMetaJson, row.ttlSeconds);
    // One try is one attempt: the row is marked once, after the frame went or
    // failed. The mark reaches the store's queue in this same turn of the
    // event loop, before any "sent_ok" to the frame can be read, so it never
    // overwrites the acceptance.
    if (_sendFrame(frame)) {
        co_await _outbox.outboxMarkSending(row.msgId, delay, std::nullopt);
        if (!alive) {
            co_return;
        }
        co_await _attemptLog(row, *attempt, t0, QStringLiteral("ws"), QStringLiteral("queued_for_ack"));
        co_return;
    }
    // The failed send closed the socket; forget it and reconnect.
    _detachSocket();
    _stopPingTimer();
    _wsReady = false;
    _setConnected(false);
    _scheduleReconnect();
    co_await _outbox.outboxMarkSending(row.msgId, delay, QStringLiteral("relay_unavailable"));
    if (!alive) {
        co_return;
    }
    co_await _attemptLog(row, *attempt, t0, QStringLiteral("ws"), QStringLiteral("exception_retry"),
        QStringLiteral("relay_unavailable"), _safeErrorText(QStringLiteral("relay websocket send failed")));
}

QCoro::Task<bool> RelayClient::_pumpOutboxWsBatch()
{
    if (!_channel || !_wsReady) {
        co_return false;
    }
    auto alive = _lifetime.token();
    const std::vector<OutboxRow> rows = co_await _outgoingScheduler().leaseDue();
    if (!alive) {
        co_return false;
    }
    for (const OutboxRow& row : rows) {
        std::exception_ptr failure;
        try {
            // A row the batch never put on a socket (the socket went with an
            // earlier row) keeps its attempts; the next pass sends it.
            if (_channel && _wsReady) {
                co_await _sendOutboxRowOverWs(row);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive) {
            co_return false;
        }
        try {
            co_await _outgoingScheduler().releaseLease(row.msgId);
        } catch (...) {
        }
        if (!alive) {
            co_return false;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    co_return rows.size() >= static_cast<size_t>(RelayOutboxPort::kLeaseBatch);
}

QCoro::Task<bool> RelayClient::_pumpOutboxHttpBatch()
{
    auto alive = _lifetime.token();
    const std::vector<OutboxRow> rows = co_await _outgoingScheduler().leaseDue();
    if (!alive) {
        co_return false;
    }
    bool paused = false;
    for (const OutboxRow& row : rows) {
        std::exception_ptr failure;
        try {
            const std::optional<QString> digest = co_await _rowDeviceDigest(row);
            if (!alive) {
                co_return false;
            }
            const int64_t t0 = _nowMs();
            const std::optional<int64_t> attempt = co_await _commonRowChecks(row, t0);
            if (!alive) {
                co_return false;
            }
            if (attempt && _isRateLimited()) {
                paused = true;
            } else if (attempt) {
                const QString meta = row.transportMetaJson.value_or(QString()).trimmed();
                Json body{{"to_device_id", row.toDeviceId.toStdString()}, {"msg_id", row.msgId.toStdString()},
                    {"ciphertext_b64", row.ciphertextB64.toStdString()}, {"ttl_seconds", row.ttlSeconds}};
                if (!meta.isEmpty()) {
                    body["transport_meta_json"] = meta.toStdString();
                }
                if (row.deliverAtMs > 0) {
                    body["deliver_at_ms"] = row.deliverAtMs;
                }
                if (relay::isOnlineOnlyOutboxRow(row)) {
                    body["online_only"] = true;
                }
                if (digest) {
                    body["rcpt_digest"] = digest->toStdString();
                }
                const QString self = _deviceId;
                const OutboxRow r0 = row;
                std::function<QByteArray(int64_t, QString)> text = [self, r0, meta](int64_t ts, QString nonce) {
                    return AuthSigner::relayHttpSendMessage(
                        self, r0.toDeviceId, r0.msgId, r0.ciphertextB64, r0.ttlSeconds, meta, ts, nonce);
                };
                std::optional<HttpResponse> response;
                QString error;
                try {
                    response = co_await _signedSend(
                        "POST", _url(QStringLiteral("/v1/send")), QByteArray::fromStdString(body.dump()), text);
                } catch (const std::exception& e) {
                    error = QString::fromUtf8(e.what());
                }
                if (!alive) {
                    co_return false;
                }
                const int64_t delay = _retryDelayMsForAttempt(*attempt);
                const QString http = QStringLiteral("http");
                if (!response) {
                    co_await _outbox.outboxMarkSending(row.msgId, delay, QStringLiteral("relay_unavailable"));
                    if (!alive) {
                        co_return false;
                    }
                    co_await _attemptLog(row, *attempt, t0, http, QStringLiteral("exception_retry"),
                        QStringLiteral("relay_unavailable"), _safeErrorText(error));
                } else if (response->status / 100 == 2) {
                    const QString answer = QString::fromUtf8(response->body);
                    co_await _outbox.outboxMarkSent(row.msgId);
                    if (!alive) {
                        co_return false;
                    }
                    if (relay::isOnlineOnlyOutboxRow(row) && answer.contains(QStringLiteral("dropped_offline"))) {
                        co_await _noteOnlineOnlyDropped(row.msgId);
                    }
                    if (!alive) {
                        co_return false;
                    }
                    if (digest && answer.contains(QStringLiteral("device_set_stale")) && onDeviceSetStale) {
                        try {
                            const Json j = parseJsonOrThrow(response->body);
                            QStringList ids;
                            if (const auto it = j.find("device_ids"); it != j.end() && it->is_array()) {
                                for (const auto& v : *it) {
                                    if (v.is_string()) {
                                        ids.append(QString::fromStdString(v.get<std::string>()));
                                    }
                                }
                            }
                            onDeviceSetStale(row.msgId, ids);
                        } catch (...) {
                        }
                    }
                    co_await _attemptLog(row, *attempt, t0, http, QStringLiteral("accepted"));
                    if (!alive) {
                        co_return false;
                    }
                    const bool charged = co_await _outbox.resendBudgetConsumeForAcceptedMsg(row.msgId, _nowMs());
                    if (!alive) {
                        co_return false;
                    }
                    DiagFields fields{
                        {QStringLiteral("transport"), http}, {QStringLiteral("msg"), DiagLog::pfx(row.msgId)}};
                    if (charged) {
                        fields.emplace_back(QStringLiteral("resend_budget"), QStringLiteral("spent"));
                    }
                    fields.emplace_back(QStringLiteral("http_status"), response->status);
                    fields.emplace_back(QStringLiteral("latency_ms"), num(_nowMs() - t0));
                    _event("outbox", "sent", fields);
                } else if (response->status == 400 || response->status == 401 || response->status == 403
                    || response->status == 404) {
                    const QString status = QString::number(response->status);
                    if (response->status == 400
                        && QString::fromUtf8(response->body).contains(QStringLiteral("unknown recipient device"))
                        && onUnknownRecipientDevice) {
                        onUnknownRecipientDevice(row.toDeviceId);
                    }
                    const QString code = QStringLiteral("http_") + status;
                    const QString message = QStringLiteral("relay rejected send with HTTP ") + status;
                    co_await _attemptLog(row, *attempt, t0, http, QStringLiteral("permanent_failure"), code, message);
                    if (!alive) {
                        co_return false;
                    }
                    co_await _outbox.outboxMarkFailed(row.msgId, code, code, message);
                } else if (response->status == 429) {
                    _noteRateLimited(QStringLiteral("outbox_http"));
                    co_await _attemptLog(row, row.attemptCount, t0, http, QStringLiteral("rate_limited"),
                        QStringLiteral("http_429"), QStringLiteral("relay rate limit (HTTP 429)"));
                    paused = true;
                } else {
                    const QString status = QString::number(response->status);
                    co_await _outbox.outboxMarkSending(row.msgId, delay, QStringLiteral("relay_unavailable"));
                    if (!alive) {
                        co_return false;
                    }
                    co_await _attemptLog(row, *attempt, t0, http, QStringLiteral("retryable_http_failure"),
                        QStringLiteral("http_") + status, QStringLiteral("relay temporary HTTP ") + status);
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive) {
            co_return false;
        }
        try {
            co_await _outgoingScheduler().releaseLease(row.msgId);
        } catch (...) {
        }
        if (!alive) {
            co_return false;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (paused) {
        _scheduleOutboxAfterRateLimit();
        co_return false;
    }
    co_return rows.size() >= static_cast<size_t>(RelayOutboxPort::kLeaseBatch);
}

QCoro::Task<void> RelayClient::_noteOnlineOnlyDropped(QString msgId)
{
    if (!onTypingDroppedOffline) {
        co_return;
    }
    auto alive = _lifetime.token();
    try {
        const auto target = co_await _outbox.outboxNackTarget(msgId);
        if (alive && target && !target->toDeviceId.trimmed().isEmpty() && onTypingDroppedOffline) {
            onTypingDroppedOffline(target->toDeviceId.trimmed());
        }
    } catch (...) {
    }
}

QCoro::Task<void> RelayClient::_handleSentOk(relay::SentOk ok)
{
    auto alive = _lifetime.token();
    co_await _outbox.outboxMarkSent(ok.msgId);
    if (!alive) {
        co_return;
    }
    if (ok.delivery == u"dropped_offline") {
        co_await _noteOnlineOnlyDropped(ok.msgId);
        if (!alive) {
            co_return;
        }
    }
    if (ok.deviceSetStale && ok.deviceIds && onDeviceSetStale) {
        onDeviceSetStale(ok.msgId, *ok.deviceIds);
    }
    const bool charged = co_await _outbox.resendBudgetConsumeForAcceptedMsg(ok.msgId, _nowMs());
    if (!alive) {
        co_return;
    }
    DiagFields fields{
        {QStringLiteral("transport"), QStringLiteral("ws")}, {QStringLiteral("msg"), DiagLog::pfx(ok.msgId)}};
    if (charged) {
        fields.emplace_back(QStringLiteral("resend_budget"), QStringLiteral("spent"));
    }
    _event("outbox", "sent", fields);
    detach(pumpOutbox(), &_ctx.diag(), "relay_outbox");
}

QCoro::Task<void> RelayClient::_handleWsSendError(QString code, QString message, QString msgId)
{
    code = code.trimmed();
    message = message.trimmed();
    msgId = msgId.trimmed();
    if (code.isEmpty()) {
        code = QStringLiteral("unknown");
    }
    if (message.isEmpty()) {
        message = code;
    }
    message = _safeErrorText(message);
    if (_config.onServerError) {
        _config.onServerError(code, message);
    }
    if (msgId.isEmpty()) {
        co_return;
    }
    const relay::SendErrorClass c = relay::classifyRelaySendError(code);
    _event("outbox", "send_error",
        {{QStringLiteral("transport"), QStringLiteral("ws")}, {QStringLiteral("msg"), DiagLog::pfx(msgId)},
            {QStringLiteral("code"), code}, {QStringLiteral("permanent"), c.permanent},
            {QStringLiteral("reason"), c.reasonCode}});
    auto alive = _lifetime.token();
    if (c.permanent) {
        co_await _outbox.outboxMarkFailed(
            msgId, c.reasonCode, c.reasonCode, QStringLiteral("relay send_error: ") + code);
        co_return;
    }
    co_await _outbox.outboxMarkSending(msgId, _retryDelayMsForAttempt(1), c.reasonCode);
    if (alive) {
        detach(pumpOutbox(), &_ctx.diag(), "relay_outbox");
    }
}

void RelayClient::_scheduleOutboxAfterRateLimit()
{
    if (_rateLimitTimer != 0 || _closed) {
        return;
    }
    const int64_t delay = std::clamp<int64_t>(_rateLimitedUntilMs - _nowMs(), 500, 30000) + _jitter(250);
    auto alive = _lifetime.token();
    _rateLimitTimer = _scheduler.singleShot(delay, [this, alive] {
        if (!alive) {
            return;
        }
        _rateLimitTimer = 0;
        detach(pumpOutbox(), &_ctx.diag(), "relay_outbox");
    });
}

} // namespace quorvell
