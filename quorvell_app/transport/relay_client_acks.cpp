// Acknowledgements (over the socket when it is ready, else the signed HTTP
// route, with a durable table of those still owed) and the HTTP catch-up
// pull of the relay client.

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
using relay_util::squashed;

QCoro::Task<void> RelayClient::_sendAck(QString msgId, int64_t seq, bool owedRowCommitted)
{
    auto alive = _lifetime.token();
    if (_channel && _wsReady) {
        if (!owedRowCommitted) {
            try {
                co_await _inbox.pendingAckUpsert(msgId, _nowMs(), seq);
            } catch (...) {
            }
            if (!alive) {
                co_return;
            }
        }
        _event("inbox", "ack_ws", {{QStringLiteral("seq"), num(seq)}});
        // When the frame is lost with its socket, the owed row is drained later.
        if (_sendFrame(ClientMsg::ack(_deviceId, msgId, seq))) {
            _noteAckSentOverSocket(msgId);
        }
        co_return;
    }
    if (inboxCatchUpMode) {
        bool parked = true;
        if (!owedRowCommitted) {
            try {
                co_await _inbox.pendingAckUpsert(msgId, _nowMs(), seq);
            } catch (...) {
                parked = false;
            }
            if (!alive) {
                co_return;
            }
        }
        if (parked) {
            _event("inbox", "ack_parked", {{QStringLiteral("seq"), num(seq)}});
            _scheduleParkedAckFlush();
            co_return;
        }
    }
    const bool ok = co_await _ackOverHttp(msgId, seq);
    if (!alive) {
        co_return;
    }
    _event("inbox", "ack_http", {{QStringLiteral("seq"), num(seq)}, {QStringLiteral("ok"), ok}});
    try {
        if (ok) {
            co_await _inbox.pendingAckDelete(msgId);
        } else {
            co_await _inbox.pendingAckUpsert(msgId, _nowMs(), seq);
        }
    } catch (...) {
    }
}

QCoro::Task<bool> RelayClient::_ackOverHttp(QString msgId, int64_t seq)
{
    auto alive = _lifetime.token();
    QString failure;
    try {
        const QByteArray body = QByteArray::fromStdString(
            Json{{"device_id", _deviceId.toStdString()}, {"seq", seq}, {"msg_id", msgId.toStdString()}}.dump());
        const QString self = _deviceId;
        std::function<QByteArray(int64_t, QString)> text
            = [self, seq](int64_t ts, QString nonce) { return AuthSigner::relayHttpAckMessage(self, seq, ts, nonce); };
        const HttpResponse r = co_await _signedSend("POST", _url(QStringLiteral("/v1/ack")), body, text);
        if (!alive) {
            co_return false;
        }
        if (r.status / 100 == 2) {
            lastAckFailure.reset();
            co_return true;
        }
        if (r.status == 409) {
            // The relay holds another message under this number: the
            // envelope acknowledged here is gone, and no retry can change that.
            _event("inbox", "ack_conflict", {{QStringLiteral("seq"), num(seq)}});
            co_return true;
        }
        if (r.status == 429) {
            _noteRateLimited(QStringLiteral("ack"));
        }
        failure = QStringLiteral("ack failed: HTTP ") + QString::number(r.status);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        if (failure.trimmed().isEmpty()) {
            failure = QString::fromLatin1(typeid(e).name());
        }
    }
    if (!alive) {
        co_return false;
    }
    lastAckFailureAtMs = _nowMs();
    ++ackFailureCount;
    lastAckFailure = squashed(failure, QStringLiteral(" ")).left(240);
    co_return false;
}

QCoro::Task<int> RelayClient::_flushAckBatch(std::vector<std::pair<int64_t, QString>> batch)
{
    std::vector<std::pair<QString, SharedTask<bool>>> running;
    for (const auto& [seq, id] : batch) {
        running.emplace_back(id, SharedTask<bool>(_ackOverHttp(id, seq)));
    }
    auto alive = _lifetime.token();
    int count = 0;
    for (const auto& [id, task] : running) {
        const bool ok = co_await task;
        if (!alive) {
            co_return count;
        }
        if (ok) {
            co_await _inbox.pendingAckDelete(id);
            if (!alive) {
                co_return count;
            }
            ++count;
        }
    }
    co_return count;
}

QCoro::Task<void> RelayClient::_drainPendingAcks()
{
    if (_drainingAcks || _isRateLimited()) {
        co_return;
    }
    _drainingAcks = true;
    auto alive = _lifetime.token();
    try {
        const std::vector<PendingAckRow> rows = co_await _inbox.pendingAckList();
        if (!alive) {
            co_return;
        }
        int count = 0;
        std::vector<std::pair<int64_t, QString>> batch;
        for (const PendingAckRow& row : rows) {
            const QString id = row.msgId.trimmed();
            if (id.isEmpty()) {
                continue;
            }
            if (row.seq < 0) {
                co_await _inbox.pendingAckDelete(id);
                if (!alive) {
                    co_return;
                }
                continue;
            }
            if (_isRateLimited()) {
                break;
            }
            if (inboxCatchUpMode && _channel && _wsReady && _ackRecentlySentOverSocket(id)) {
                continue; // its socket acknowledgement gets time to arrive
            }
            if (inboxCatchUpMode) {
                batch.emplace_back(row.seq, id);
                if (batch.size() == 6) {
                    count += co_await _flushAckBatch(std::exchange(batch, {}));
                    if (!alive) {
                        co_return;
                    }
                }
                continue;
            }
            const bool ok = co_await _ackOverHttp(id, row.seq);
            if (!alive) {
                co_return;
            }
            if (ok) {
                co_await _inbox.pendingAckDelete(id);
                if (!alive) {
                    co_return;
                }
                ++count;
            }
        }
        if (!batch.empty() && !_isRateLimited()) {
            count += co_await _flushAckBatch(std::exchange(batch, {}));
            if (!alive) {
                co_return;
            }
        }
        if (count > 0) {
            _event("relay", "pending_acks_drained", {{QStringLiteral("count"), count}});
        }
        if (inboxCatchUpMode && count >= 1 && !_isRateLimited() && !(_channel && _wsReady)) {
            _scheduleParkedAckFlush();
        }
    } catch (...) {
    }
    if (alive) {
        _drainingAcks = false;
    }
}

void RelayClient::_scheduleParkedAckFlush()
{
    if (_parkedAckFlushTimer != 0 || _closed) {
        return;
    }
    auto alive = _lifetime.token();
    _parkedAckFlushTimer = _scheduler.singleShot(400, [this, alive] {
        if (!alive) {
            return;
        }
        _parkedAckFlushTimer = 0;
        detach(_drainPendingAcks(), &_ctx.diag(), "relay_acks");
    });
}

void RelayClient::_noteAckSentOverSocket(const QString& msgId)
{
    const int64_t now = _nowMs();
    for (auto it = _acksSentOverSocket.begin(); it != _acksSentOverSocket.end();) {
        const bool stale = it->second.first != _channelGen || now - it->second.second >= kSocketAckGraceMs;
        it = stale ? _acksSentOverSocket.erase(it) : std::next(it);
    }
    _acksSentOverSocket[msgId] = {_channelGen, now};
}

bool RelayClient::_ackRecentlySentOverSocket(const QString& msgId) const
{
    const auto it = _acksSentOverSocket.find(msgId);
    return it != _acksSentOverSocket.end() && it->second.first == _channelGen
        && _nowMs() - it->second.second < kSocketAckGraceMs;
}

QCoro::Task<void> RelayClient::_pruneParkedAcksBelow(int64_t fromSeq, std::vector<int64_t> pageSeqs, int64_t askedAtMs)
{
    // A page says which envelopes the relay still holds from the pulled
    // number up to the page's last one (all of them from that number on,
    // when it is empty): any other number in that span is gone. It says
    // nothing about numbers below the pull or above a full page, and nothing
    // about rows written after the question was asked.
    const std::set<int64_t> page(pageSeqs.begin(), pageSeqs.end());
    const std::optional<int64_t> top = page.empty() ? std::nullopt : std::optional<int64_t>(*page.rbegin());
    auto alive = _lifetime.token();
    try {
        const std::vector<PendingAckRow> rows = co_await _inbox.pendingAckList();
        if (!alive) {
            co_return;
        }
        int64_t n = 0;
        for (const PendingAckRow& row : rows) {
            const bool spoken = row.seq >= fromSeq && (!top || row.seq < *top) && page.count(row.seq) == 0;
            if (!spoken || row.createdAtMs >= askedAtMs) {
                continue;
            }
            co_await _inbox.pendingAckDelete(row.msgId);
            if (!alive) {
                co_return;
            }
            ++n;
        }
        if (n > 0) {
            _event("relay", "parked_acks_pruned",
                {{QStringLiteral("count"), num(n)}, {QStringLiteral("floor"), num(fromSeq)}});
        }
    } catch (...) {
    }
}

QCoro::Task<void> RelayClient::pumpInbox(bool force)
{
    if (!force || !forceInboxSingleFlight) {
        co_await _pumpInboxOnce(force);
        co_return;
    }
    if (_forcedPull) {
        // A caller that comes after the flight's last pass went to the
        // network is not served by it: that pull was asked before this
        // caller's need (a gap the drain met after the page was taken).
        // It waits for the flight and then has a pull of its own, or the
        // inbox would stand at that gap with nothing left to close it.
        const bool tooLate = _forcedPullAtNetwork && _forcedPullLastPass;
        if (_forcedPullAtNetwork) {
            _forcedPullRerun = true;
        }
        const SharedTask<void> running = *_forcedPull;
        auto alive = _lifetime.token();
        co_await running;
        if (!tooLate || !alive) {
            co_return;
        }
        if (_forcedPull) {
            // Started after the running one ended, so after this caller asked.
            const SharedTask<void> next = *_forcedPull;
            co_await next;
            co_return;
        }
    }
    SharedTask<void> flight(_forcedPullFlight());
    if (!flight.isDone()) {
        _forcedPull = flight;
    }
    co_await flight;
}

QCoro::Task<void> RelayClient::_forcedPullFlight()
{
    auto alive = _lifetime.token();
    std::exception_ptr failure;
    try {
        for (int pass = 0; pass < 2; ++pass) {
            _forcedPullRerun = false;
            _forcedPullAtNetwork = false;
            _forcedPullLastPass = pass == 1;
            co_await _pumpInboxOnce(true);
            if (!alive || !_forcedPullRerun) {
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        _forcedPull.reset();
        _forcedPullRerun = false;
        _forcedPullAtNetwork = false;
        _forcedPullLastPass = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> RelayClient::_pumpInboxOnce(bool force)
{
    if (_isRateLimited()) {
        co_return;
    }
    const int64_t start = _nowMs();
    const int64_t stale = _lastFrameAtMs > 0 ? start - _lastFrameAtMs : -1;
    const bool hasChannel = static_cast<bool>(_channel);
    if (!(force || !hasChannel || !_wsReady || _forceInFlight || stale < 0 || stale >= kStaleSocketMs)) {
        co_return; // the live socket delivers
    }
    _event("relay", "pump_went_to_network",
        {{QStringLiteral("force"), force}, {QStringLiteral("has_channel"), hasChannel},
            {QStringLiteral("ws_ready"), _wsReady}, {QStringLiteral("stale_ms"), num(stale)},
            {QStringLiteral("threshold_ms"), num(kStaleSocketMs)},
            {QStringLiteral("force_in_flight"), _forceInFlight}});
    bool drainAcksAtEnd = false;
    if (force) {
        _forceInFlight = true;
        if (inboxCatchUpMode) {
            drainAcksAtEnd = true;
        } else {
            detach(_drainPendingAcks(), &_ctx.diag(), "relay_acks");
        }
    }
    auto alive = _lifetime.token();
    const int64_t fromSeq = _nextSeq;
    // A page never holds more than the reorder buffer takes.
    const int64_t limit
        = std::min<int64_t>(kPullLimit, std::max<int64_t>(1, static_cast<int64_t>(_config.maxReorderBuffer)));
    try {
        const QString self = _deviceId;
        std::function<QByteArray(int64_t, QString)> text = [self, fromSeq, limit](int64_t ts, QString nonce) {
            return AuthSigner::relayHttpPendingMessage(self, fromSeq, limit, ts, nonce);
        };
        const QUrl url = _url(QStringLiteral("/v1/pending/") + urlPathSegment(_deviceId)
            + QStringLiteral("?from_seq=%1&limit=%2").arg(fromSeq).arg(limit));
        if (force) {
            _forcedPullAtNetwork = true;
        }
        const int64_t sent = _nowMs();
        const HttpResponse r = co_await _signedSend("GET", url, QByteArray(), text);
        if (!alive) {
            co_return;
        }
        const int64_t now = _nowMs();
        DiagFields phases{{QStringLiteral("sign_ms"), num(sent - start)}, {QStringLiteral("http_ms"), num(now - sent)},
            {QStringLiteral("total_ms"), num(now - start)}, {QStringLiteral("force"), force},
            {QStringLiteral("status"), r.status}};
        if (readyAtMsProvider) {
            const int64_t ready = readyAtMsProvider();
            phases.emplace_back(QStringLiteral("since_ready_ms"), num(ready > 0 ? now - ready : -1));
        }
        _event("relay", "pump_inbox_phases", phases);
        if (r.status / 100 == 2) {
            _noteRelayRequestSucceeded();
            if (onDeviceAccepted) {
                onDeviceAccepted();
            }
            const Json answer = parseJsonOrThrow(r.body);
            if (!answer.is_object()) {
                throw std::runtime_error("pending answer is not a JSON object");
            }
            const auto items = answer.find("items");
            const bool hasItems = items != answer.end() && items->is_array() && !items->empty();
            if (hasItems) {
                _event("relay", "pump_inbox_ok",
                    {{QStringLiteral("force"), force},
                        {QStringLiteral("count"), num(static_cast<int64_t>(items->size()))},
                        {QStringLiteral("from_seq"), num(fromSeq)}});
            }
            std::vector<int64_t> pageSeqs;
            if (hasItems) {
                for (const Json& item : *items) {
                    if (!item.is_object()) {
                        continue;
                    }
                    const auto seqIt = item.find("seq");
                    if (seqIt == item.end() || !seqIt->is_number()) {
                        throw std::runtime_error("pending item without a numeric seq");
                    }
                    // Truncated and clamped by the shared reader: through a
                    // double, numbers above 2^53 lost their last digits and
                    // those beyond 2^63 were undefined.
                    const int64_t seq = json::truncatedInt(*seqIt).value_or(0);
                    pageSeqs.push_back(seq);
                    const auto msgIt = item.find("msg_id");
                    const auto ctIt = item.find("ciphertext_b64");
                    if (msgIt == item.end() || !msgIt->is_string() || ctIt == item.end() || !ctIt->is_string()) {
                        continue;
                    }
                    relay::Deliver d{seq, QString::fromStdString(msgIt->get<std::string>()),
                        QString::fromStdString(ctIt->get<std::string>()), std::nullopt};
                    if (const auto from = item.find("from_device_id"); from != item.end() && from->is_string()) {
                        AttestedSenders::of(_ctx).record(d.msgId, QString::fromStdString(from->get<std::string>()));
                    }
                    if (seq < _nextSeq) {
                        co_await _belowCursor(std::move(d), true);
                        if (!alive) {
                            co_return;
                        }
                    } else {
                        _bufferDelivery(std::move(d));
                    }
                }
            }
            if (inboxCatchUpMode) {
                co_await _pruneParkedAcksBelow(fromSeq, pageSeqs, start);
                if (!alive) {
                    co_return;
                }
            }
            _dropBelowCursor();
            if (!_reorderBuffer.empty() && _reorderBuffer.begin()->first > _nextSeq) {
                const int64_t to = _reorderBuffer.begin()->first;
                _event("inbox", "gap_skipped",
                    {{QStringLiteral("from"), num(_nextSeq)}, {QStringLiteral("to"), num(to)},
                        {QStringLiteral("src"), QStringLiteral("http")}});
                _nextSeq = to;
                co_await _config.persistNextSeq(to);
                if (!alive) {
                    co_return;
                }
                _lastGapSeq.reset();
            }
            if (inboxCatchUpAllowed && inboxCatchUpAllowed()) {
                _rememberHttpKnownAbsent(fromSeq, pageSeqs);
            }
            co_await _drainReorderBuffer();
            if (!alive) {
                co_return;
            }
        } else {
            _event("relay", "pump_inbox_http_status",
                {{QStringLiteral("status"), r.status}, {QStringLiteral("force"), force},
                    {QStringLiteral("from_seq"), num(fromSeq)}});
            const QString body = QString::fromUtf8(r.body);
            if (r.status == 429) {
                _noteRateLimited(QStringLiteral("pump_inbox"));
            } else if (r.status == 401 && body.contains(QStringLiteral("unknown device"))) {
                if (onUnknownDevice) {
                    onUnknownDevice();
                }
            } else if (r.status == 401 && body.contains(QStringLiteral("bad signature"))) {
                if (onBadSignature) {
                    onBadSignature();
                }
            }
        }
    } catch (const std::exception& e) {
        if (alive) {
            _event("relay", "pump_inbox_failed",
                {{QStringLiteral("force"), force}, {QStringLiteral("reason"), QString::fromLatin1(typeid(e).name())},
                    {QStringLiteral("detail"),
                        squashed(QString::fromUtf8(e.what()), QStringLiteral("_")).remove(u'\'')}});
        }
    }
    if (!alive) {
        co_return;
    }
    if (force) {
        _forceInFlight = false;
    }
    if (drainAcksAtEnd) {
        detach(_drainPendingAcks(), &_ctx.diag(), "relay_acks");
    }
}

void RelayClient::_rememberHttpKnownAbsent(int64_t fromSeq, const std::vector<int64_t>& pageSeqs)
{
    if (pageSeqs.empty()) {
        return;
    }
    const int64_t top = *std::max_element(pageSeqs.begin(), pageSeqs.end());
    const int64_t start = std::max(fromSeq, _nextSeq);
    if (top - start >= 5001) {
        return;
    }
    const std::set<int64_t> page(pageSeqs.begin(), pageSeqs.end());
    for (int64_t n = start; n < top; ++n) {
        if (page.count(n) == 0) {
            _httpKnownAbsent.insert(n);
        }
    }
}

} // namespace quorvell
