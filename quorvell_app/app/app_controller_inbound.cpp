// The inbound delivery handler: one relay envelope becomes a decrypted
// payload handed to the application frame, or, when it cannot be opened, a
// verdict on whether the relay may forget it.

#include "app/app_controller.h"
#include "app/app_util_p.h"

#include "core/base64.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/decrypt_failure_verdict.h"
#include "messaging/inbound_envelope.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"
#include "sessions/session_errors.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_sessions.h"
#include "transport/keys_client.h"
#include "transport/relay_client.h"

#include <QPointer>

namespace quorvell {

using app_util::kInbox;

namespace {

// The magic of a room raw wire.
bool looksLikeRoomRawWire(const QByteArray& bytes)
{
    return bytes.size() >= 5 && bytes.startsWith("QKR1");
}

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

// Takes a ratchet's plaintext: the decoded payload, and its sender device
// when the wire named none.
void takeDecrypted(
    const QByteArray& plain, QByteArray& plaintext, QString& senderDeviceId, std::optional<E2ePayloadV1>& payload)
{
    plaintext = plain;
    E2ePayloadV1 p = E2ePayloadV1::decode(plaintext);
    if (senderDeviceId.trimmed().isEmpty()) {
        senderDeviceId = p.senderDeviceId;
    }
    payload = std::move(p);
}
} // namespace

void AppController::setInboundHandoffs(std::unique_ptr<InboundHandoffs> handoffs)
{
    _handoffs = handoffs ? std::move(handoffs) : std::make_unique<InboundHandoffs>();
}

bool AppController::isOwnDeviceId(const QString& deviceId) const
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        return false;
    }
    return id == _identity.deviceId.value_or(QString()).trimmed() || _devices.knownOwnDeviceIds.contains(id);
}

QCoro::Task<bool> AppController::handleDeliveredInBackground(QString msgId, QString ciphertextB64)
{
    co_return co_await _handleDelivered(std::move(msgId), std::move(ciphertextB64));
}

QCoro::Task<void> AppController::_replayKeptCommands()
{
    QPointer<AppController> self(this);
    if (_disposed) {
        co_return;
    }
    // Envelopes the relay still holds come again through the delivery
    // callback, which applies them from the journal.
    _kickRelayInbox();
    AppDb* store = _db.get();
    if (!store) {
        co_return;
    }
    const std::vector<InboxQuarantineRow> rows = co_await store->inbox().inboxQuarantineListAll();
    if (!self || _disposed) {
        co_return;
    }
    int replayed = 0;
    for (const InboxQuarantineRow& row : rows) {
        // Only envelopes whose ratchet step is spent and whose plaintext the
        // journal kept: the others wait for the quarantine's own recovery.
        const std::optional<InboundJournalRow> journal = co_await store->inbox().inboundJournalGet(row.msgId);
        if (!self || _disposed) {
            co_return;
        }
        if (!journal || journal->plaintextB64.isEmpty()) {
            continue;
        }
        const bool applied = co_await _handleDelivered(row.msgId, row.ciphertextB64, true, row.createdAtMs);
        if (!self || _disposed) {
            co_return;
        }
        replayed += applied ? 1 : 0;
    }
    _ctx.diag().event(kInbox, QStringLiteral("kept_commands_replayed"),
        {{QStringLiteral("quarantined"), static_cast<qlonglong>(replayed)}});
}

QCoro::Task<void> AppController::_clearDeliveredDecryptBudget(QString msgId)
{
    if (_db) {
        co_await _db->inbox().inboundDecryptFailureClear(msgId);
    }
}

QCoro::Task<bool> AppController::_handleDelivered(QString msgId, QString ciphertextB64, bool fromQuarantineReplay,
    int64_t replayWireParkedMs, bool journalClearedOnAck)
{
    QPointer<AppController> self(this);
    DiagLog& diag = _ctx.diag();
    AppDb* store = _db.get();
    const QString ownDeviceId = _identity.deviceId.value_or(QString());
    const QString ownProfileId = _identity.profileId.value_or(QString());
    RatchetSessionManagerV3* v3 = _ratchetV3.get();
    RatchetSessionManagerV1* v1 = _ratchetV1.get();
    const ContentCryptoProvider* crypto = _contentCrypto.get();
    if (!store || ownDeviceId.trimmed().isEmpty() || ownProfileId.trimmed().isEmpty() || !_keys) {
        diag.event(kInbox, QStringLiteral("delivered_bail_null_dep"),
            {{QStringLiteral("db"), !store}, {QStringLiteral("did"), ownDeviceId.trimmed().isEmpty()},
                {QStringLiteral("pid"), ownProfileId.trimmed().isEmpty()}, {QStringLiteral("keys"), !_keys},
                {QStringLiteral("ratchetV3"), !v3}, {QStringLiteral("crypto"), !crypto}});
        co_return false;
    }

    // The foreground holds the store's decrypt lease before it decrypts.
    if (!_inbound.backgroundMode && _service.foregroundLeaseUntilMs <= _ctx.clock().nowMs()) {
        try {
            const int64_t now = _ctx.clock().nowMs();
            const bool granted
                = co_await store->kv().acquireDecryptLease(QStringLiteral("main"), now, kForegroundLeaseMs);
            // Teardown may have begun during the wait: the session managers
            // and the store taken above may be gone.
            if (!self || _disposed) {
                co_return false;
            }
            if (granted) {
                _service.foregroundLeaseUntilMs = now + kForegroundLeaseMs;
            }
        } catch (...) {
        }
    }

    diag.event(kInbox, QStringLiteral("delivered"),
        {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("ciphertext_len"), ciphertextB64.size()}});
    QString senderDeviceId;
    const std::optional<QString> attested = AttestedSenders::of(_ctx).lookup(msgId);

    std::exception_ptr failure;
    std::optional<E2ePayloadV1> payload;
    QByteArray plaintext;
    QByteArray bytes;
    bool roomWire = false;
    try {
        const std::optional<QByteArray> decoded = b64Decode(ciphertextB64.toLatin1());
        if (!decoded) {
            throw std::invalid_argument("FormatException: invalid base64 envelope");
        }
        bytes = QByteArray(decoded->constData(), decoded->size());

        const std::optional<QString> claimed = claimedWireSenderDeviceId(bytes);
        switch (checkEnvelopeSender(claimed, attested, ownDeviceId)) {
        case EnvelopeSenderCheck::selfNamedDrop:
            diag.event(
                kInbox, QStringLiteral("self_named_wire_dropped"), {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
            co_await _clearDeliveredDecryptBudget(msgId);
            co_return true;
        case EnvelopeSenderCheck::senderMismatchDrop:
            diag.event(kInbox, QStringLiteral("sender_mismatch"),
                {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("claimed"), DiagLog::pfx(*claimed)},
                    {QStringLiteral("attested"), DiagLog::pfx(*attested)}});
            AttestedSenders::of(_ctx).forget(msgId);
            co_await _clearDeliveredDecryptBudget(msgId);
            co_return true;
        case EnvelopeSenderCheck::open:
            break;
        }
        roomWire = looksLikeRoomRawWire(bytes);

        if (!roomWire) {
            std::exception_ptr ratchetError;
            std::exception_ptr contentError;
            std::optional<RatchetWireDecodedV3> decodedV3 = RatchetWireV3::tryDecode(bytes);
            if (decodedV3 && v3) {
                try {
                    const Json* hdrSender = decodedV3->header.contains("sender_device_id")
                        ? &decodedV3->header["sender_device_id"]
                        : nullptr;
                    if (hdrSender && hdrSender->is_string()) {
                        senderDeviceId = QString::fromStdString(hdrSender->get<std::string>());
                    }
                    const QString handlerSender = senderDeviceId;
                    const QString journalMsgId = msgId;
                    RatchetSessionManagerV3::PlaintextHook journal
                        = [journalMsgId, handlerSender](
                              const QByteArray& plain, const QString& fromDevice, AppDb::Txn& txn) {
                              try {
                                  const QString trimmed = fromDevice.trimmed();
                                  const QString sender = trimmed.isEmpty() ? handlerSender.trimmed() : trimmed;
                                  AppDbInbox::inboundJournalPut(txn.nowMs(), journalMsgId,
                                      QString::fromLatin1(b64Encode(plain)),
                                      sender.isEmpty() ? std::nullopt : std::optional<QString>(sender), txn);
                              } catch (const std::exception& e) {
                                  throw InboundJournalWriteException(e.what());
                              }
                          };
                    QByteArray plain = co_await v3->decryptFromWire(ownDeviceId, ownProfileId, bytes, journal);
                    if (!self || _disposed) {
                        co_return false;
                    }
                    takeDecrypted(plain, plaintext, senderDeviceId, payload);
                    if (decodedV3->kind == RatchetWireKindV3::prekey) {
                        const QString dev = senderDeviceId.trimmed();
                        if (!dev.isEmpty()) {
                            int64_t dropped = 0;
                            try {
                                dropped = co_await store->outbox().outboxDeletePendingForDevice(dev);
                            } catch (...) {
                            }
                            if (!self || _disposed) {
                                co_return false;
                            }
                            if (dropped > 0) {
                                diag.event(QStringLiteral("inbox"), QStringLiteral("stale_outbox_dropped"),
                                    {{QStringLiteral("peer_dev"), DiagLog::pfx(dev)},
                                        {QStringLiteral("count"), static_cast<qlonglong>(dropped)}});
                            }
                            _handoffs->scheduleSessionConfirmPing(dev);
                        }
                    }
                } catch (...) {
                    ratchetError = std::current_exception();
                }
            }
            if (!payload) {
                std::optional<RatchetWireDecodedV1> decodedV1 = RatchetWireV1::tryDecode(bytes);
                if (decodedV1 && v1) {
                    try {
                        const Json& h = decodedV1->header;
                        if (h.contains("sender_device_id") && h["sender_device_id"].is_string()) {
                            senderDeviceId = QString::fromStdString(h["sender_device_id"].get<std::string>());
                        }
                        QByteArray plain = co_await v1->decryptFromWire(ownDeviceId, ownProfileId, bytes);
                        if (!self || _disposed) {
                            co_return false;
                        }
                        takeDecrypted(plain, plaintext, senderDeviceId, payload);
                    } catch (...) {
                        if (!ratchetError) {
                            ratchetError = std::current_exception();
                        }
                    }
                }
            }
            if (!payload && crypto) {
                try {
                    plaintext = crypto->decrypt(bytes);
                    E2ePayloadV1 p = E2ePayloadV1::decode(plaintext);
                    senderDeviceId = p.senderDeviceId;
                    payload = std::move(p);
                } catch (...) {
                    contentError = std::current_exception();
                }
            }
            if (!payload) {
                if (ratchetError) {
                    std::rethrow_exception(ratchetError);
                }
                if (contentError) {
                    std::rethrow_exception(contentError);
                }
                diag.event(kInbox, QStringLiteral("decrypt_empty"), {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
                co_return false;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        const bool verdict = co_await _decryptFailureVerdict(failure, msgId, ciphertextB64, senderDeviceId, attested,
            fromQuarantineReplay, replayWireParkedMs, journalClearedOnAck);
        co_return verdict;
    }
    if (roomWire) {
        const bool applied = co_await _handoffs->applyRawRoomWire(msgId, ciphertextB64, attested);
        co_return applied;
    }

    diag.event(kInbox, QStringLiteral("decrypt_ok"),
        {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("sender_dev"), DiagLog::pfx(senderDeviceId)},
            {QStringLiteral("events"), static_cast<qlonglong>(payload->events.size())}});
    co_await _clearDeliveredDecryptBudget(msgId);
    if (!self || _disposed) {
        co_return false;
    }
    const QString sender = senderDeviceId.trimmed();
    if (!sender.isEmpty()) {
        _inbound.decryptFailuresByDevice.remove(sender);
        _inbound.replayDecryptFailuresByDevice.remove(sender);
        _inbound.forcedResetAtMsByDevice.remove(sender);
        _inbound.forcedResetStepByDevice.remove(sender);
        _inbound.epochAhead.onDecryptSuccess(sender, _ctx.clock().nowMs());
    }
    const bool senderAttested = attested.has_value() && *attested == senderDeviceId;
    // Arguments are plain locals: GCC 12 miscompiles a conditional temporary
    // inside a co_await argument list.
    std::optional<QString> senderArg;
    if (!senderDeviceId.isEmpty()) {
        senderArg = senderDeviceId;
    }
    const bool applied = co_await _applyDecryptedInbound(ciphertextB64, fromQuarantineReplay, msgId,
        std::move(*payload), plaintext, senderAttested, senderArg, true, journalClearedOnAck);
    co_return applied;
}

QCoro::Task<bool> AppController::_decryptFailureVerdict(std::exception_ptr error, QString msgId, QString ciphertextB64,
    QString senderDeviceId, std::optional<QString> attested, bool fromQuarantineReplay, int64_t replayWireParkedMs,
    bool journalClearedOnAck)
{
    QPointer<AppController> self(this);
    DiagLog& diag = _ctx.diag();
    AppDb* store = _db.get();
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
    _handoffs->noteRecoveryFailure(sender);
    if (kind == DecryptErrorKind::handshakeAuthRejected) {
        try {
            std::rethrow_exception(error);
        } catch (const HandshakeAuthRejectedException& e) {
            _handoffs->refreshAfterHandshakeAuthReject(e.peerDeviceId());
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
    facts.senderIsThisDevice = !sender.isEmpty() && sender == _identity.deviceId.value_or(QString()).trimmed();

    // 5. Quarantine replay: never acknowledged here.
    if (fromQuarantineReplay) {
        co_await _clearDeliveredDecryptBudget(msgId);
        facts.replaySuperseded = co_await _handoffs->replayWireSuperseded(sender, replayWireParkedMs);
        if (!self) {
            co_return false;
        }
        const DecryptFailureVerdict verdict = DecryptFailureVerdict::decide(facts);
        if (facts.replaySuperseded) {
            diag.event(kInbox, QStringLiteral("replay_superseded_quiet"),
                {{QStringLiteral("msg"), msgRef}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)}});
        }
        if (verdict.nacksQuarantinedWire()) {
            _handoffs->nackQuarantinedWireOnce(msgId, sender);
            if (!sender.isEmpty() && !isOwnDeviceId(sender)) {
                const int64_t failures = _inbound.replayDecryptFailuresByDevice.value(sender) + 1;
                _inbound.replayDecryptFailuresByDevice[sender] = failures;
                switch (decideReplaySessionReset(_inbound.backgroundMode, verdict.genuineMac(), failures, now,
                    _inbound.lastResetPingAtMsByDevice.value(sender))) {
                case ReplayResetAction::suppressed:
                    diag.event(kInbox, QStringLiteral("i4_reset_suppressed"),
                        {{QStringLiteral("peer_dev"), DiagLog::pfx(sender)},
                            {QStringLiteral("reason"), QStringLiteral("replay")},
                            {QStringLiteral("failures"), static_cast<qlonglong>(failures)}});
                    break;
                case ReplayResetAction::forcePing:
                    _inbound.lastResetPingAtMsByDevice[sender] = now;
                    _handoffs->forceSessionResetPing(sender, QStringLiteral("decrypt_failed"));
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
            _handoffs->emitNackUndecryptable(msgId, sender, ciphertextB64);
        }
    }

    // 7. Per-device tracking.
    if (!sender.isEmpty() && verdict.considersLiveReset()) {
        const int64_t failures = _inbound.decryptFailuresByDevice.value(sender) + 1;
        _inbound.decryptFailuresByDevice[sender] = failures;
        const bool epochAhead = kind == DecryptErrorKind::epochAhead;
        LiveResetFacts reset;
        reset.backgroundMode = _inbound.backgroundMode;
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
            if (_ratchetV3) {
                co_await _ratchetV3->resetSessionForPeer(sender);
                if (!self) {
                    co_return false;
                }
            }
            _inbound.lastResetPingAtMsByDevice[sender] = now;
            _inbound.decryptFailuresByDevice[sender] = 0;
            _inbound.replayDecryptFailuresByDevice[sender] = 0;
            if (decision.action == SessionResetAction::reset) {
                _handoffs->scheduleSessionResetPing(sender, QStringLiteral("session_deleted"));
                _inbound.epochAhead.clear(sender);
                _inbound.forcedResetAtMsByDevice.remove(sender);
                _inbound.forcedResetStepByDevice.remove(sender);
            } else {
                _handoffs->forceSessionResetPing(sender, QStringLiteral("session_deleted"));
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
