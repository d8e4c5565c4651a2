// The ordered inbox of the relay client: deliveries at or above the cursor
// wait in a bounded reorder buffer and are handed to the delivery callback
// strictly in sequence order, each once.

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "transport/relay_client.h"
#include "transport/relay_util_p.h"

#include <algorithm>
#include <limits>

namespace quorvell {

using relay_util::num;

QCoro::Task<void> RelayClient::_onDeliverFrame(relay::Deliver d)
{
    AttestedSenders::of(_ctx).record(d.msgId, d.fromDeviceId.value_or(QString()));
    if (d.seq < _nextSeq) {
        co_await _belowCursor(std::move(d), false);
        co_return;
    }
    _bufferDelivery(std::move(d));
    co_await _drainReorderBuffer();
}

void RelayClient::_bufferDelivery(relay::Deliver d)
{
    const int64_t seq = d.seq;
    if (auto it = _reorderBuffer.find(seq); it != _reorderBuffer.end()) {
        it->second = std::move(d);
        return;
    }
    if (_reorderBuffer.size() >= std::max<size_t>(1, _config.maxReorderBuffer)) {
        // Full: keep the numbers nearest the cursor, the ones that let the
        // drain move. Nothing dropped here was acknowledged, so the relay
        // delivers it again.
        const int64_t farthest = _reorderBuffer.rbegin()->first;
        _event("inbox", "reorder_buffer_full",
            {{QStringLiteral("seq"), num(seq)}, {QStringLiteral("next_seq"), num(_nextSeq)},
                {QStringLiteral("dropped"), num(std::max(seq, farthest))}});
        _droppedUpTo = std::max({_droppedUpTo.value_or(0), seq, farthest});
        if (seq > farthest) {
            return;
        }
        _unbuffer(farthest);
    }
    _reorderBuffer.emplace(seq, std::move(d));
    _arrivalIndex[seq] = ++_arrivals;
}

void RelayClient::_unbuffer(int64_t seq)
{
    _reorderBuffer.erase(seq);
    _arrivalIndex.erase(seq);
}

void RelayClient::_dropBelowCursor()
{
    while (!_reorderBuffer.empty() && _reorderBuffer.begin()->first < _nextSeq) {
        _unbuffer(_reorderBuffer.begin()->first);
    }
    _rescuedSeqs.erase(_rescuedSeqs.begin(), _rescuedSeqs.lower_bound(_nextSeq));
}

SharedTask<bool> RelayClient::_deliveryFor(const QString& msgId, const QString& ciphertextB64, int64_t seq)
{
    // A redelivery of an envelope whose handler still runs (it outlived its
    // time limit) joins that run instead of starting a second one.
    if (const auto it = _inFlightDeliveries.find(msgId); it != _inFlightDeliveries.end()) {
        return it->second;
    }
    SharedTask<bool> task(_runDelivery(msgId, ciphertextB64, seq));
    if (!task.isDone()) {
        _inFlightDeliveries.emplace(msgId, task);
        auto alive = _lifetime.token();
        auto state = task.state();
        task.onDone([this, alive, msgId, state] {
            if (!alive) {
                return;
            }
            const auto it = _inFlightDeliveries.find(msgId);
            if (it != _inFlightDeliveries.end() && it->second.state() == state) {
                _inFlightDeliveries.erase(it);
            }
        });
    }
    return task;
}

QCoro::Task<bool> RelayClient::_runDelivery(QString msgId, QString ciphertextB64, int64_t seq)
{
    auto alive = _lifetime.token();
    const bool ok = co_await _config.onDeliver(msgId, ciphertextB64);
    if (ok && alive) {
        // Recorded here, so a success that comes after its time limit still
        // counts: the next offer finds the id seen and only acknowledges it.
        // The owed acknowledgement commits with it (one synced write per
        // envelope), so no acknowledgement leaves before its row exists.
        // The envelope's inbound journal row goes in the same commit: until
        // the seen mark is durable a redelivery may still need it, and once
        // it is, no redelivery is opened again.
        const int64_t now = _nowMs();
        co_await _inbox.recordHandled(msgId, now, seq);
    }
    co_return ok;
}

QCoro::Task<bool> RelayClient::_quarantine(relay::Deliver d)
{
    auto attested = AttestedSenders::of(_ctx).lookup(d.msgId);
    try {
        co_await _inbox.inboxQuarantineUpsert(
            d.msgId, d.ciphertextB64, _nowMs(), relay::senderDeviceIdFromWireHeader(d.ciphertextB64), attested);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> RelayClient::_belowCursor(relay::Deliver d, bool overHttp)
{
    auto alive = _lifetime.token();
    const bool seen = co_await _inbox.inboxHasSeen(d.msgId);
    if (!alive) {
        co_return;
    }
    if (seen) {
        co_await _sendAck(d.msgId, d.seq);
        co_return;
    }
    SharedTask<bool> delivery = _deliveryFor(d.msgId, d.ciphertextB64, d.seq);
    std::optional<bool> ok;
    try {
        if (overHttp) {
            ok = co_await delivery;
        } else {
            ok = co_await awaitWithTimeout(_scheduler, delivery, kDeliveryTimeoutMs);
        }
    } catch (...) {
        ok = false;
    }
    if (!alive) {
        co_return;
    }
    const DiagFields fields{{QStringLiteral("seq"), num(d.seq)}, {QStringLiteral("msg"), DiagLog::pfx(d.msgId)}};
    if (ok.value_or(false)) {
        _event("inbox", overHttp ? "backfilled_below_cursor_http" : "backfilled_below_cursor",
            {{QStringLiteral("msg"), DiagLog::pfx(d.msgId)}});
        co_await _sendAck(d.msgId, d.seq, true);
        co_return;
    }
    const bool quarantined = co_await _quarantine(d);
    if (!alive) {
        co_return;
    }
    if (!quarantined) {
        // Not acknowledged: the relay delivers it again.
        _event("inbox", overHttp ? "below_cursor_http_kept" : "below_cursor_kept", fields);
        co_return;
    }
    _event("inbox", overHttp ? "below_cursor_http_quarantined" : "below_cursor_quarantined", fields);
    co_await _sendAck(d.msgId, d.seq);
}

QCoro::Task<void> RelayClient::_drainReorderBuffer()
{
    const int64_t now = _nowMs();
    if (_draining) {
        if (now - _drainStartedAtMs <= kStuckFlagMs) {
            _event("inbox", "drain_reentry_blocked",
                {{QStringLiteral("next_seq"), num(_nextSeq)},
                    {QStringLiteral("buf"), num(static_cast<int64_t>(_reorderBuffer.size()))}});
            co_return;
        }
        _event("inbox", "drain_lock_force_cleared",
            {{QStringLiteral("next_seq"), num(_nextSeq)}, {QStringLiteral("stuck_ms"), num(now - _drainStartedAtMs)}});
    }
    _draining = true;
    _drainStartedAtMs = now;
    const uint64_t generation = ++_drainGeneration;
    _event("inbox", "drain_enter",
        {{QStringLiteral("next_seq"), num(_nextSeq)},
            {QStringLiteral("buf"), num(static_cast<int64_t>(_reorderBuffer.size()))}});
    auto alive = _lifetime.token();
    std::exception_ptr failure;
    try {
        co_await _drainLoop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    co_await _flushPendingCursorSave();
    if (!alive) {
        co_return;
    }
    _reportCatchUp(true);
    if (_drainGeneration == generation) {
        _draining = false;
    }
    if (!_firstDrainDone) {
        _firstDrainDone = true;
        if (_config.onFirstDrainCompleted) {
            _config.onFirstDrainCompleted();
        }
    }
    _event("inbox", "drain_exit",
        {{QStringLiteral("next_seq"), num(_nextSeq)}, {QStringLiteral("elapsed_ms"), num(_nowMs() - now)}});
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> RelayClient::_drainLoop()
{
    auto alive = _lifetime.token();
    for (;;) {
        if (const auto it = _reorderBuffer.find(_nextSeq); it != _reorderBuffer.end()) {
            const relay::Deliver entry = it->second;
            const int64_t n = entry.seq;
            const DiagFields fields{
                {QStringLiteral("seq"), num(n)}, {QStringLiteral("msg"), DiagLog::pfx(entry.msgId)}};
            const bool seen = co_await _inbox.inboxHasSeen(entry.msgId);
            if (!alive) {
                co_return;
            }
            bool acked = false;
            bool owedRowCommitted = false;
            if (seen) {
                _event("inbox", "seen_skip", fields);
            } else {
                SharedTask<bool> delivery = _deliveryFor(entry.msgId, entry.ciphertextB64, entry.seq);
                std::optional<bool> ok;
                try {
                    ok = co_await awaitWithTimeout(_scheduler, delivery, kDeliveryTimeoutMs);
                } catch (...) {
                    ok = false;
                }
                if (!alive) {
                    co_return;
                }
                if (ok.value_or(false)) {
                    _deliveryFailures.erase(n);
                    owedRowCommitted = true;
                } else {
                    const int failures = ++_deliveryFailures[n];
                    const bool keptForLater = _config.takeKeptForLater && _config.takeKeptForLater(entry.msgId);
                    if (!keptForLater && failures < kMaxDeliveryFailures) {
                        const bool rescued = co_await _rescueWithBufferedHandshake(entry);
                        if (!alive) {
                            co_return;
                        }
                        if (rescued) {
                            continue;
                        }
                        _scheduleDeliveryRetry();
                        co_return;
                    }
                    // Acknowledged only once the quarantine row is committed:
                    // an envelope whose row could not be written stays with the
                    // relay and at the cursor, and is tried again.
                    const bool quarantined = co_await _quarantine(entry);
                    if (!alive) {
                        co_return;
                    }
                    if (!quarantined) {
                        _event("inbox", "quarantine_failed_kept", fields);
                        _scheduleDeliveryRetry();
                        co_return;
                    }
                    _event("inbox", keptForLater ? "kept_quarantined" : "quarantined", fields);
                    _deliveryFailures.erase(n);
                    co_await _sendAck(entry.msgId, n);
                    if (!alive) {
                        co_return;
                    }
                    acked = true;
                    co_await _inbox.inboxMarkSeen(entry.msgId);
                    if (!alive) {
                        co_return;
                    }
                }
            }
            if (!acked) {
                co_await _sendAck(entry.msgId, n, owedRowCommitted);
                if (!alive) {
                    co_return;
                }
            }
            _unbuffer(n);
            // Frame numbers clamp to the signed 64-bit range: the cursor
            // stops at its top instead of overflowing.
            const int64_t after = n < std::numeric_limits<int64_t>::max() ? n + 1 : n;
            _nextSeq = after;
            co_await _saveNextSeqThrottled(after);
            if (!alive) {
                co_return;
            }
            _lastGapSeq.reset();
            _reportCatchUp();
            continue;
        }

        _dropBelowCursor();
        _httpKnownAbsent.erase(_httpKnownAbsent.begin(), _httpKnownAbsent.lower_bound(_nextSeq));
        if (!_reorderBuffer.empty() && _httpKnownAbsent.count(_nextSeq) > 0 && inboxCatchUpAllowed
            && inboxCatchUpAllowed()) {
            const int64_t from = _nextSeq;
            const int64_t minBuf = _reorderBuffer.begin()->first;
            while (_nextSeq < minBuf && _httpKnownAbsent.erase(_nextSeq) > 0) {
                ++_nextSeq;
            }
            if (_nextSeq != from) {
                _event("inbox", "gap_skipped",
                    {{QStringLiteral("from"), num(from)}, {QStringLiteral("to"), num(_nextSeq)},
                        {QStringLiteral("src"), QStringLiteral("http_known_absent")}});
                co_await _config.persistNextSeq(_nextSeq);
                if (!alive) {
                    co_return;
                }
                _lastGapSeq.reset();
                continue;
            }
        }
        if (_droppedUpTo && *_droppedUpTo < _nextSeq) {
            _droppedUpTo.reset();
        }
        // Numbers a full buffer turned away are missing as surely as a gap
        // before the smallest buffered one, also when the buffer is empty.
        if (!_reorderBuffer.empty() || _droppedUpTo) {
            const int64_t minBuf = _reorderBuffer.empty() ? *_droppedUpTo + 1 : _reorderBuffer.begin()->first;
            _event("inbox", "drain_gap",
                {{QStringLiteral("next_seq"), num(_nextSeq)}, {QStringLiteral("min_buf"), num(minBuf)},
                    {QStringLiteral("last_gap"), num(_lastGapSeq.value_or(-1))}});
            if (_nextSeq < minBuf) {
                // Numbers a full buffer turned away are asked for over the
                // pull, whose page the buffer can hold: a redelivery over the
                // socket sends everything from the cursor and overflows the
                // buffer again.
                const bool turnedAway = _droppedUpTo && _nextSeq <= *_droppedUpTo;
                if (_lastGapSeq == _nextSeq || inboxCatchUpMode || turnedAway) {
                    const int64_t now = _nowMs();
                    if (!(_lastEscalationFromSeq == _nextSeq && now - _lastEscalationAtMs < 1500)) {
                        _lastEscalationFromSeq = _nextSeq;
                        _lastEscalationAtMs = now;
                        _lastGapSeq.reset();
                        _event("inbox", "gap_escalate_http",
                            {{QStringLiteral("from"), num(_nextSeq)}, {QStringLiteral("min_buf"), num(minBuf)}});
                        detach(pumpInbox(true), &_ctx.diag(), "relay_pull");
                    } else {
                        // A pull for this cursor went out moments ago. When it
                        // did not close the gap (it joined an earlier flight,
                        // or the page ended short of it), nothing else would
                        // look at the gap again: come back once the guard
                        // has passed.
                        _scheduleDeliveryRetry();
                    }
                    co_return;
                }
                _scheduleGapFetch(_nextSeq);
            }
        }
        co_return;
    }
}

QCoro::Task<bool> RelayClient::_rescueWithBufferedHandshake(relay::Deliver blocked)
{
    const auto sender = relay::senderDeviceIdFromWireHeader(blocked.ciphertextB64);
    if (!sender) {
        co_return false;
    }
    std::vector<std::pair<uint64_t, relay::Deliver>> candidates;
    for (const auto& [seq, d] : _reorderBuffer) {
        if (seq == blocked.seq || _rescuedSeqs.count(seq) > 0 || !relay::isHandshakeWire(d.ciphertextB64)
            || relay::senderDeviceIdFromWireHeader(d.ciphertextB64) != sender) {
            continue;
        }
        candidates.emplace_back(_arrivalIndex[seq], d);
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto alive = _lifetime.token();
    for (const auto& [order, candidate] : candidates) {
        const bool seen = co_await _inbox.inboxHasSeen(candidate.msgId);
        if (!alive) {
            co_return false;
        }
        if (seen) {
            _rescuedSeqs.insert(candidate.seq);
            continue;
        }
        SharedTask<bool> delivery = _deliveryFor(candidate.msgId, candidate.ciphertextB64, candidate.seq);
        std::optional<bool> ok;
        try {
            ok = co_await awaitWithTimeout(_scheduler, delivery, kDeliveryTimeoutMs);
        } catch (...) {
            ok = false;
        }
        if (!alive) {
            co_return false;
        }
        _rescuedSeqs.insert(candidate.seq);
        if (ok.value_or(false)) {
            _event("inbox", "handshake_rescued",
                {{QStringLiteral("blocked_seq"), num(blocked.seq)}, {QStringLiteral("healed_seq"), num(candidate.seq)},
                    {QStringLiteral("sender_dev"), DiagLog::pfx(*sender)}});
            co_return true;
        }
    }
    co_return false;
}

void RelayClient::_scheduleDeliveryRetry()
{
    if (_deliveryRetryTimer != 0) {
        return;
    }
    auto alive = _lifetime.token();
    _deliveryRetryTimer = _scheduler.singleShot(1200, [this, alive] {
        if (!alive) {
            return;
        }
        _deliveryRetryTimer = 0;
        detach(_drainReorderBuffer(), &_ctx.diag(), "relay_inbox");
    });
}

void RelayClient::_scheduleGapFetch(int64_t seq)
{
    if (_lastGapSeq == seq) {
        return;
    }
    _lastGapSeq = seq;
    if (_gapTimer != 0) {
        _scheduler.cancel(_gapTimer);
    }
    auto alive = _lifetime.token();
    _gapTimer = _scheduler.singleShot(800, [this, alive, seq] {
        if (!alive) {
            return;
        }
        _gapTimer = 0;
        detach(_requestMissingFrom(seq), &_ctx.diag(), "relay_inbox");
    });
}

QCoro::Task<void> RelayClient::_requestMissingFrom(int64_t seq)
{
    if (_channel) {
        _sendFrame(ClientMsg::fetchPending(_deviceId, seq));
        co_return;
    }
    const int64_t remembered = _nextSeq;
    _nextSeq = seq;
    auto alive = _lifetime.token();
    std::exception_ptr failure;
    try {
        co_await pumpInbox();
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && _nextSeq < remembered) {
        _nextSeq = remembered;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> RelayClient::_saveNextSeqThrottled(int64_t seq)
{
    const int64_t now = _nowMs();
    if (now - _lastCursorSaveAtMs > 249 || _lastCursorSaveAtMs > now) {
        _lastCursorSaveAtMs = now;
        _pendingCursorSave.reset();
        co_await _config.persistNextSeq(seq);
        co_return;
    }
    _pendingCursorSave = seq;
}

QCoro::Task<void> RelayClient::_flushPendingCursorSave()
{
    if (!_pendingCursorSave) {
        co_return;
    }
    const int64_t seq = *_pendingCursorSave;
    _pendingCursorSave.reset();
    _lastCursorSaveAtMs = _nowMs();
    try {
        co_await _config.persistNextSeq(seq);
    } catch (...) {
    }
}

void RelayClient::_reportCatchUp(bool force)
{
    if (!onCatchUpRemaining) {
        return;
    }
    const auto remaining = static_cast<int64_t>(_reorderBuffer.size());
    if (remaining == _lastCatchUpReported) {
        return;
    }
    const int64_t now = _nowMs();
    if (!force && remaining != 0 && now - _lastCatchUpReportAtMs <= 249) {
        return;
    }
    _lastCatchUpReportAtMs = now;
    _lastCatchUpReported = remaining;
    try {
        onCatchUpRemaining(remaining);
    } catch (...) {
    }
}

} // namespace quorvell
