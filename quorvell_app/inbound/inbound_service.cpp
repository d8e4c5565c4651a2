// The inbound delivery handler: one relay envelope becomes a decrypted
// payload handed to the application frame, or, when it cannot be opened, a
// verdict on whether the relay may forget it.

#include "inbound/inbound_service.h"
#include "inbound/inbound_host.h"
#include "inbound/inbound_router.h"
#include "inbound/inbound_service_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "messaging/inbound_envelope.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"
#include "sessions/session_errors.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "transport/relay_client.h"

#include <QPointer>

namespace quorvell {

using inbound_p::kInbox;

namespace {

// The magic of a room raw wire.
bool looksLikeRoomRawWire(const QByteArray& bytes)
{
    return bytes.size() >= 5 && bytes.startsWith("QKR1");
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

InboundService::InboundService(RuntimeContext& ctx, InboundHost& host, InboundRouter& router, DeliveryService& delivery)
    : _ctx(ctx)
    , _host(host)
    , _router(router)
    , _delivery(delivery)
    , _handoffs(InboundHandoffs().withDefaults())
{
    // A handler that registers late gets the commands kept for it.
    connect(&_router, &InboundRouter::replayWanted, this,
        [this] { detach(_replayKeptCommands(), &_ctx.diag(), "inbound_replay_kept"); });
}

InboundService::~InboundService() = default;

void InboundService::stop()
{
    disconnect(&_router, nullptr, this, nullptr);
}

void InboundService::setInboundHandoffs(InboundHandoffs handoffs)
{
    _handoffs = std::move(handoffs).withDefaults();
}

QCoro::Task<bool> InboundService::handleDeliveredInBackground(QString msgId, QString ciphertextB64)
{
    co_return co_await _handleDelivered(std::move(msgId), std::move(ciphertextB64));
}

QCoro::Task<void> InboundService::_replayKeptCommands()
{
    QPointer<InboundService> self(this);
    if (_host.inboundClosed()) {
        co_return;
    }
    // Envelopes the relay still holds come again through the delivery
    // callback, which applies them from the journal.
    _host.inboundKickRelayInbox();
    AppDb* store = _host.inboundStore();
    if (!store) {
        co_return;
    }
    const std::vector<InboxQuarantineRow> rows = co_await store->inbox().inboxQuarantineListAll();
    if (!self || _host.inboundClosed()) {
        co_return;
    }
    int replayed = 0;
    for (const InboxQuarantineRow& row : rows) {
        // Only envelopes whose ratchet step is spent and whose plaintext the
        // journal kept: the others wait for the quarantine's own recovery.
        const std::optional<InboundJournalRow> journal = co_await store->inbox().inboundJournalGet(row.msgId);
        if (!self || _host.inboundClosed()) {
            co_return;
        }
        if (!journal || journal->plaintextB64.isEmpty()) {
            continue;
        }
        const bool applied = co_await _handleDelivered(row.msgId, row.ciphertextB64, true, row.createdAtMs);
        if (!self || _host.inboundClosed()) {
            co_return;
        }
        replayed += applied ? 1 : 0;
    }
    _ctx.diag().event(kInbox, QStringLiteral("kept_commands_replayed"),
        {{QStringLiteral("quarantined"), static_cast<qlonglong>(replayed)}});
}

QCoro::Task<void> InboundService::_clearDeliveredDecryptBudget(QString msgId)
{
    QPointer<InboundService> self(this);
    AppDb* store = _host.inboundStore();
    if (!store) {
        co_return;
    }
    // Most envelopes never failed: a read on this thread spares them a
    // store job. When the read can't tell, the counter is cleared anyway.
    bool counted = true;
    try {
        const InboundLeftovers left = co_await store->inbox().inboundLeftovers(msgId);
        counted = left.failureCounted;
    } catch (...) {
    }
    if (counted && self && _host.inboundStore() == store) {
        co_await store->inbox().inboundDecryptFailureClear(msgId);
    }
}

QCoro::Task<bool> InboundService::_handleDelivered(QString msgId, QString ciphertextB64, bool fromQuarantineReplay,
    int64_t replayWireParkedMs, bool journalClearedOnAck)
{
    QPointer<InboundService> self(this);
    DiagLog& diag = _ctx.diag();
    AppDb* store = _host.inboundStore();
    const QString ownDeviceId = _host.inboundOwnDeviceId();
    const QString ownProfileId = _host.inboundOwnProfileId();
    RatchetSessionManagerV3* v3 = _host.inboundRatchetV3();
    RatchetSessionManagerV1* v1 = _host.inboundRatchetV1();
    const ContentCryptoProvider* crypto = _host.inboundContentCrypto();
    if (!store || ownDeviceId.trimmed().isEmpty() || ownProfileId.trimmed().isEmpty()
        || !_host.inboundKeysAvailable()) {
        diag.event(kInbox, QStringLiteral("delivered_bail_null_dep"),
            {{QStringLiteral("db"), !store}, {QStringLiteral("did"), ownDeviceId.trimmed().isEmpty()},
                {QStringLiteral("pid"), ownProfileId.trimmed().isEmpty()},
                {QStringLiteral("keys"), !_host.inboundKeysAvailable()}, {QStringLiteral("ratchetV3"), !v3},
                {QStringLiteral("crypto"), !crypto}});
        co_return false;
    }

    // The foreground holds the store's decrypt lease before it decrypts.
    if (!_host.inboundInBackground() && _host.inboundForegroundLeaseUntilMs() <= _ctx.clock().nowMs()) {
        try {
            const int64_t now = _ctx.clock().nowMs();
            const int64_t leaseMs = _host.inboundForegroundLeaseLengthMs();
            const bool granted = co_await store->kv().acquireDecryptLease(QStringLiteral("main"), now, leaseMs);
            if (granted && self && !_host.inboundClosed()) {
                _host.inboundForegroundLeaseTaken(now + leaseMs);
            }
        } catch (...) {
        }
        // Teardown may have begun during the wait (a store closing under it
        // fails the lease): this service, the session managers and the store
        // taken above may be gone.
        if (!self || _host.inboundClosed()) {
            co_return false;
        }
    }

    if (_deliveringMsgIds.contains(msgId)) {
        diag.event(kInbox, QStringLiteral("delivered_busy"), {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
        co_return false;
    }
    _deliveringMsgIds.insert(msgId);
    struct Release {
        QPointer<InboundService> service;
        QString id;
        ~Release()
        {
            if (service) {
                service->_deliveringMsgIds.remove(id);
            }
        }
    } release{self, msgId};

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
                    if (!self || _host.inboundClosed()) {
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
                            if (!self || _host.inboundClosed()) {
                                co_return false;
                            }
                            if (dropped > 0) {
                                diag.event(QStringLiteral("inbox"), QStringLiteral("stale_outbox_dropped"),
                                    {{QStringLiteral("peer_dev"), DiagLog::pfx(dev)},
                                        {QStringLiteral("count"), static_cast<qlonglong>(dropped)}});
                            }
                            _handoffs.reliability->scheduleSessionConfirmPing(dev);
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
                        if (!self || _host.inboundClosed()) {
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
        const bool applied = co_await _handoffs.rooms->applyRawRoomWire(msgId, ciphertextB64, attested);
        co_return applied;
    }

    diag.event(kInbox, QStringLiteral("decrypt_ok"),
        {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("sender_dev"), DiagLog::pfx(senderDeviceId)},
            {QStringLiteral("events"), static_cast<qlonglong>(payload->events.size())}});
    co_await _clearDeliveredDecryptBudget(msgId);
    if (!self || _host.inboundClosed()) {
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

} // namespace quorvell
