// The failure verdict: an envelope that could not be opened is applied from
// the journal when its ratchet step was committed earlier, counted, possibly
// quarantined, and answered to the relay (acknowledged only once nothing can
// be lost); repeated failures from one device lead to a session reset.

#include "inbound/inbound_host.h"
#include "inbound/inbound_service.h"
#include "inbound/inbound_service_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "messaging/decrypt_failure_verdict.h"
#include "sessions/session_errors.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_sessions.h"
#include "transport/relay_client.h"

#include <QPointer>

namespace quorvell {

using inbound_p::kInbox;

namespace {

QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString shortErrorTag(const QString& text)
{
    QString tag = text.section(QLatin1Char(':'), 0, 0).trimmed();
    if (tag.size() > 40) {
        tag = tag.left(40);
    }
    return tag.isEmpty() ? QStringLiteral("error") : tag;
}

QString classifyShortReason(const QString& text)
{
    const QString lower = text.toLower();
    if (DeliveredDecryptAckPolicy::isGenuineMacFailure(lower)) {
        return QStringLiteral("mac");
    }
    if (DeliveredDecryptAckPolicy::isTransientDecryptError(lower)) {
        return QStringLiteral("transient");
    }
    if (lower.contains(QLatin1String("epoch"))) {
        return QStringLiteral("epoch_ahead");
    }
    return QStringLiteral("other");
}

} // namespace

QCoro::Task<bool> InboundService::_decryptFailureVerdict(std::exception_ptr error, QString msgId, QString ciphertextB64,
    QString senderDeviceId, std::optional<QString> attested, bool fromQuarantineReplay, int64_t replayWireParkedMs,
    bool journalClearedOnAck)
{
    QPointer<InboundService> self(this);
    DiagLog& diag = _ctx.diag();
    AppDb* store = _host.inboundStore();
    const QString text = errorText(error);
    DecryptErrorKind kind = DecryptErrorKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        kind = decryptErrorKindOf(e);
    } catch (...) {
    }
    const QString msgRef = DiagLog::pfx(msgId);

    // 1. The journal write failed: the ratchet did not advance.
    if (kind == DecryptErrorKind::journalWriteFailed) {
        diag.event(kInbox, QStringLiteral("journal_write_failed"), {{QStringLiteral("msg"), msgRef}});
        co_return false;
    }

    // 2. The ratchet step was committed earlier: apply from the journal.
    bool journalHolds = false;
    try {
        const std::optional<InboundJournalRow> row = co_await store->inbox().inboundJournalGet(msgId);
        if (!self) {
            co_return false;
        }
        if (row && !row->plaintextB64.isEmpty()) {
            journalHolds = true;
            const std::optional<QByteArray> plain = b64Decode(row->plaintextB64.toLatin1());
            if (!plain) {
                throw std::invalid_argument("FormatException: journal plaintext");
            }
            QByteArray plainCopy(plain->constData(), plain->size());
            E2ePayloadV1 p = E2ePayloadV1::decode(plainCopy);
            const QString journaled
                = row->senderDeviceId.value_or(QString()).isEmpty() ? senderDeviceId : *row->senderDeviceId;
            co_await _clearDeliveredDecryptBudget(msgId);
            diag.event(kInbox, QStringLiteral("journal_recovered"),
                {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(journaled)},
                    {QStringLiteral("replay"), fromQuarantineReplay}});
            detach(store->kv().localKvCounterInc(QStringLiteral("i2_journal_recovered")), &diag, "journal_counter");
            const bool senderAttested = attested.has_value() && *attested == journaled;
            std::optional<QString> journaledArg;
            if (!journaled.isEmpty()) {
                journaledArg = journaled;
            }
            const bool applied = co_await _applyDecryptedInbound(ciphertextB64, fromQuarantineReplay, msgId,
                std::move(p), plainCopy, senderAttested, journaledArg, true, journalClearedOnAck);
            co_return applied;
        }
    } catch (...) {
    }
    if (!self) {
        co_return false;
    }

    // 3. A spent prekey handshake sent again.
    if (kind == DecryptErrorKind::spentHandshakeReplay) {
        QString dev = senderDeviceId;
        try {
            std::rethrow_exception(error);
        } catch (const SpentHandshakeReplayException& e) {
            dev = e.peerDeviceId();
        } catch (...) {
        }
        co_await _clearDeliveredDecryptBudget(msgId);
        diag.event(kInbox, QStringLiteral("spent_handshake_replay_dropped"),
            {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(dev)},
                {QStringLiteral("replay"), fromQuarantineReplay}});
        detach(store->kv().localKvCounterInc(QStringLiteral("spent_handshake_replay")), &diag, "spent_counter");
        co_return true;
    }

    // 4. Count the failure.
    const QString sender = senderDeviceId.trimmed();
    const int64_t now = _ctx.clock().nowMs();
    const InboundDecryptFailure bump = co_await store->inbox().inboundDecryptFailureBump(msgId, now);
    if (!self) {
        co_return false;
    }
    const int64_t ageMs = now - bump.firstFailedAtMs;
    diag.event(kInbox, QStringLiteral("decrypt_fail"),
        {{QStringLiteral("msg"), msgRef}, {QStringLiteral("reason"), classifyShortReason(text)},
            {QStringLiteral("err_tag"), shortErrorTag(text)},
            {QStringLiteral("attempts"), static_cast<qlonglong>(bump.attempts)}});
    _handoffs.reliability->noteRecoveryFailure(sender);
    if (kind == DecryptErrorKind::handshakeAuthRejected) {
        try {
            std::rethrow_exception(error);
        } catch (const HandshakeAuthRejectedException& e) {
            _handoffs.reliability->refreshAfterHandshakeAuthReject(e.peerDeviceId());
        } catch (...) {
        }
    }

    DecryptFailureFacts facts;
    facts.kind = kind;
    facts.errorText = text;
    facts.fromQuarantineReplay = fromQuarantineReplay;
    facts.attempts = bump.attempts;
    facts.ageMs = ageMs;
    facts.journalHoldsPlaintext = journalHolds;
    facts.senderIsThisDevice = !sender.isEmpty() && sender == _host.inboundOwnDeviceId().trimmed();

    // 5. Quarantine replay: never acknowledged here.
    if (fromQuarantineReplay) {
        co_await _clearDeliveredDecryptBudget(msgId);
        if (!self) {
            co_return false;
        }
        facts.replaySuperseded = co_await _handoffs.reliability->replayWireSuperseded(sender, replayWireParkedMs);
        if (!self) {
            co_return false;
        }
        const DecryptFailureVerdict verdict = DecryptFailureVerdict::decide(facts);
        if (facts.replaySuperseded) {
            diag.event(kInbox, QStringLiteral("replay_superseded_quiet"),
                {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)}});
        }
        if (verdict.nacksQuarantinedWire()) {
            _handoffs.reliability->nackQuarantinedWireOnce(msgId, sender);
            if (!sender.isEmpty() && !_host.inboundIsOwnDevice(sender)) {
                const int64_t failures = _inbound.replayDecryptFailuresByDevice.value(sender) + 1;
                _inbound.replayDecryptFailuresByDevice[sender] = failures;
                switch (decideReplaySessionReset(_host.inboundInBackground(), verdict.genuineMac(), failures, now,
                    _inbound.lastResetPingAtMsByDevice.value(sender))) {
                case ReplayResetAction::suppressed:
                    diag.event(kInbox, QStringLiteral("i4_reset_suppressed"),
                        {{QStringLiteral("peer_dev"), DiagLog::pfx(sender)},
                            {QStringLiteral("reason"), QStringLiteral("replay")},
                            {QStringLiteral("failures"), static_cast<qlonglong>(failures)}});
                    break;
                case ReplayResetAction::forcePing:
                    _inbound.lastResetPingAtMsByDevice[sender] = now;
                    _handoffs.reliability->forceSessionResetPing(sender, QStringLiteral("decrypt_failed"));
                    diag.event(kInbox, QStringLiteral("replay_reset_ping"),
                        {{QStringLiteral("dev"), DiagLog::pfx(sender)},
                            {QStringLiteral("failures"), static_cast<qlonglong>(failures)}});
                    break;
                case ReplayResetAction::wait:
                    break;
                }
            }
        }
        co_return false;
    }

    // 6. Live delivery: decide acknowledgement.
    std::optional<bool> hasSession;
    if (!sender.isEmpty()) {
        try {
            hasSession = (co_await store->sessions().sessionV3Get(sender)).has_value();
        } catch (...) {
            diag.event(kInbox, QStringLiteral("ack_decide_escape"),
                {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)},
                    {QStringLiteral("at"), QStringLiteral("failing_budget")}});
            throw;
        }
        if (!self) {
            co_return false;
        }
    }
    facts.budgetMs = decryptFailingBudgetMs(sender, hasSession);
    const DecryptFailureVerdict verdict = DecryptFailureVerdict::decide(facts);
    diag.event(kInbox, QStringLiteral("ack_decided"),
        {{QStringLiteral("msg"), msgRef}, {QStringLiteral("ack"), verdict.ruleAck()},
            {QStringLiteral("genuine_mac"), verdict.genuineMac()},
            {QStringLiteral("attempts"), static_cast<qlonglong>(bump.attempts)}});
    if (verdict.outcome() == DecryptFailureOutcome::journalHold) {
        diag.event(kInbox, QStringLiteral("journal_hold_no_ack"), {{QStringLiteral("msg"), msgRef}});
    }
    if (verdict.deletesQuarantineRow()) {
        try {
            co_await store->inbox().inboxQuarantineDelete(msgId);
        } catch (...) {
        }
        diag.event(kInbox, QStringLiteral("self_envelope_dropped"),
            {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)}});
        co_return false;
    }
    // The envelope is acknowledged only once its local copy is committed.
    QuarantineWrite write = QuarantineWrite::notAttempted;
    if (verdict.writesQuarantine()) {
        try {
            const std::optional<QString> attestedNow = AttestedSenders::of(_ctx).lookup(msgId);
            std::optional<QString> senderArg;
            if (!sender.isEmpty()) {
                senderArg = sender;
            }
            co_await store->inbox().inboxQuarantineUpsert(msgId, ciphertextB64, now, senderArg, attestedNow);
            write = QuarantineWrite::committed;
            diag.event(kInbox, QStringLiteral("quarantined"),
                {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)},
                    {QStringLiteral("reason"), classifyShortReason(text)},
                    {QStringLiteral("attempts"), static_cast<qlonglong>(bump.attempts)}});
        } catch (const std::exception& e) {
            write = QuarantineWrite::failed;
            diag.event(kInbox, QStringLiteral("quarantine_upsert_failed"),
                {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)},
                    {QStringLiteral("err"), shortErrorTag(QString::fromUtf8(e.what()))}});
        }
        if (!self) {
            co_return false;
        }
        if (verdict.startsNackUndecryptable(write)) {
            _handoffs.reliability->emitNackUndecryptable(msgId, sender, ciphertextB64);
        }
    }

    // 7. Per-device tracking.
    if (!sender.isEmpty() && verdict.considersLiveReset()) {
        const int64_t failures = _inbound.decryptFailuresByDevice.value(sender) + 1;
        _inbound.decryptFailuresByDevice[sender] = failures;
        const bool epochAhead = kind == DecryptErrorKind::epochAhead;
        LiveResetFacts reset;
        reset.backgroundMode = _host.inboundInBackground();
        reset.epochAhead = epochAhead;
        reset.genuineMac = verdict.genuineMac();
        reset.failures = failures;
        reset.stuckMs = epochAhead ? _inbound.epochAhead.onEpochAheadFailure(sender, now) : 0;
        reset.nowMs = now;
        reset.lastResetPingAtMs = _inbound.lastResetPingAtMsByDevice.value(sender);
        reset.forcedStep = _inbound.forcedResetStepByDevice.value(sender);
        if (_inbound.forcedResetAtMsByDevice.contains(sender)) {
            reset.forcedAtMs = _inbound.forcedResetAtMsByDevice.value(sender);
        }
        const SessionResetDecision decision = decideLiveSessionReset(reset);
        switch (decision.action) {
        case SessionResetAction::suppressed: {
            DiagFields fields{{QStringLiteral("peer_dev"), DiagLog::pfx(sender)}};
            if (epochAhead) {
                fields.emplace_back(QStringLiteral("stuck_ms"), static_cast<qlonglong>(reset.stuckMs));
            }
            fields.emplace_back(QStringLiteral("reason"), decision.suppressReason);
            fields.emplace_back(QStringLiteral("failures"), static_cast<qlonglong>(failures));
            diag.event(kInbox, QStringLiteral("i4_reset_suppressed"), fields);
            break;
        }
        case SessionResetAction::reset:
        case SessionResetAction::forcedReset: {
            if (RatchetSessionManagerV3* v3 = _host.inboundRatchetV3()) {
                co_await v3->resetSessionForPeer(sender);
                if (!self) {
                    co_return false;
                }
            }
            _inbound.lastResetPingAtMsByDevice[sender] = now;
            _inbound.decryptFailuresByDevice[sender] = 0;
            _inbound.replayDecryptFailuresByDevice[sender] = 0;
            if (decision.action == SessionResetAction::reset) {
                _handoffs.reliability->scheduleSessionResetPing(sender, QStringLiteral("session_deleted"));
                _inbound.epochAhead.clear(sender);
                _inbound.forcedResetAtMsByDevice.remove(sender);
                _inbound.forcedResetStepByDevice.remove(sender);
            } else {
                _handoffs.reliability->forceSessionResetPing(sender, QStringLiteral("session_deleted"));
                _inbound.forcedResetAtMsByDevice[sender] = now;
                _inbound.forcedResetStepByDevice[sender] = decision.nextForcedStep;
                diag.event(kInbox, QStringLiteral("reset_ping_forced"),
                    {{QStringLiteral("peer_dev"), DiagLog::pfx(sender)},
                        {QStringLiteral("step"), static_cast<qlonglong>(decision.nextForcedStep)}});
            }
            break;
        }
        case SessionResetAction::wait:
            break;
        }
    }

    // 8. The answer to the relay.
    const bool ack = verdict.relayAnswer(write);
    if (ack) {
        diag.event(kInbox, QStringLiteral("decrypt_dropped"),
            {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)},
                {QStringLiteral("reason"), classifyShortReason(text)}, {QStringLiteral("err_tag"), shortErrorTag(text)},
                {QStringLiteral("attempts"), static_cast<qlonglong>(bump.attempts)},
                {QStringLiteral("exhausted"), verdict.exhausted()},
                {QStringLiteral("genuine_mac"), verdict.genuineMac()}});
        co_await _clearDeliveredDecryptBudget(msgId);
    } else {
        diag.event(kInbox, QStringLiteral("decrypt_retry_unacked"),
            {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)},
                {QStringLiteral("reason"), classifyShortReason(text)}, {QStringLiteral("err_tag"), shortErrorTag(text)},
                {QStringLiteral("attempts"), static_cast<qlonglong>(bump.attempts)}});
    }
    co_return ack;
}

} // namespace quorvell
