// Negative acknowledgements of envelopes that cannot be opened: the sending
// end (queued as pending receipts and carried by the receipt flush, behind a
// per-message throttle and a per-device burst gate) and the receiving end
// (the addressee check, the reset ping and, in the second version, the
// answered mark and the queue kept while the background fetch runs).

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "messaging/inbound_envelope.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_receipts.h"
#include "storage/app_db_sessions.h"

#include <QPointer>

namespace quorvell {

namespace {

constexpr int64_t kMarkKeepMs = 604'800'000;
constexpr int64_t kHousekeepingGapMs = 3'599'999;
constexpr int kQueuedNacksPerFlush = 50;
const QString kNackEpochMark = QStringLiteral("nse:");
const QString kNackQueued = QStringLiteral("rtq:");
const QString kNackAnswered = QStringLiteral("rtr:");
const QString kNackWouldSend = QStringLiteral("nack_would_send");

} // namespace

bool ReliabilityService::_nackV2Active() const
{
    return _flags.multidevice.nackV2For(_host.reliabilityOwnDeviceId().trimmed());
}

QCoro::Task<void> ReliabilityService::_emitNackUndecryptable(
    QString msgId, QString senderDeviceId, std::optional<QString> ciphertextB64)
{
    msgId = msgId.trimmed();
    senderDeviceId = senderDeviceId.trimmed();
    AppDb* db = _host.reliabilityStore();
    if (_host.reliabilityInBackground() || !_flags.nackEnabled || !db || msgId.isEmpty() || senderDeviceId.isEmpty()
        || _host.reliabilityIsOwnDevice(senderDeviceId)) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (!_nackEmitAtMs.admit(msgId, now)) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    if (_nackV2Active()) {
        try {
            std::optional<QString> wire = ciphertextB64;
            if (!wire) {
                wire = co_await db->inbox().inboxQuarantineCiphertext(msgId);
            }
            const std::optional<int64_t> epoch = wire ? wireSessionEpoch(*wire) : std::nullopt;
            if (self && epoch) {
                co_await db->kv().localKvSet(kNackEpochMark + msgId, QStringLiteral("%1|%2").arg(*epoch).arg(now));
            }
        } catch (...) {
            // Sent without its epoch.
        }
        if (!self) {
            co_return;
        }
    }
    std::optional<QString> profile;
    try {
        profile = co_await _host.reliabilityResolveProfileForDevice(senderDeviceId);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    db = _host.reliabilityStore();
    if (!db) {
        co_return;
    }
    const DiagFields fields{
        {QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("dev"), DiagLog::pfx(senderDeviceId)}};
    if (!_host.reliabilityClient3On(Client3Feature::nackStore)) {
        try {
            const std::optional<QString> count = co_await db->kv().localKvGet(kNackWouldSend);
            if (self && _host.reliabilityStore()) {
                co_await _host.reliabilityStore()->kv().localKvSet(
                    kNackWouldSend, QString::number(count.value_or(QString()).toLongLong() + 1));
            }
        } catch (...) {
        }
        if (self) {
            _ctx.diag().event(QStringLiteral("receipt"), QStringLiteral("nack_not_stored"), fields);
        }
        co_return;
    }
    try {
        const QString peer = profile.value_or(QString()).trimmed();
        co_await db->receipts().pendingReceiptUpsert(std::nullopt, now, msgId, senderDeviceId,
            peer.isEmpty() ? std::nullopt : std::optional<QString>(peer), QStringLiteral("nack_undecryptable"), now,
            true);
        if (!self) {
            co_return;
        }
        _ctx.diag().event(QStringLiteral("receipt"), QStringLiteral("nack_enqueued"), fields);
        _startReceiptFlush();
        _host.reliabilityKickOutbox();
    } catch (...) {
    }
}

QCoro::Task<void> ReliabilityService::_nackQuarantinedWireOnce(
    QString msgId, QString senderDeviceId, std::optional<int64_t> reNackAfterMs)
{
    msgId = msgId.trimmed();
    senderDeviceId = senderDeviceId.trimmed();
    AppDb* db = _host.reliabilityStore();
    if (!_flags.nackEnabled || !db || msgId.isEmpty() || senderDeviceId.isEmpty()
        || _host.reliabilityIsOwnDevice(senderDeviceId)) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (!_nackBurstGate.hasRoom(senderDeviceId, now)) {
        _recoveryDeclined(QStringLiteral("nack"), QStringLiteral("device_gate"), senderDeviceId);
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    try {
        // No co_await inside a conditional expression: GCC 12 mishandles
        // the temporaries.
        QCoro::Task<bool> claim = reNackAfterMs ? db->inbox().inboxQuarantineClaimNack(msgId, now, *reNackAfterMs)
                                                : db->inbox().inboxQuarantineClaimNack(msgId, now);
        const bool claimed = co_await std::move(claim);
        if (!self) {
            co_return;
        }
        if (!claimed) {
            _recoveryDeclined(QStringLiteral("nack"), QStringLiteral("already_claimed"), senderDeviceId);
            co_return;
        }
        _nackBurstGate.consume(senderDeviceId, now);
        _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_quarantined"),
            {{QStringLiteral("msg"), DiagLog::pfx(msgId)},
                {QStringLiteral("sender_dev"), DiagLog::pfx(senderDeviceId)}});
        co_await _emitNackUndecryptable(msgId, senderDeviceId, std::nullopt);
    } catch (...) {
    }
}

void ReliabilityService::_nackSkip(const QString& reason, const DiagFields& more)
{
    DiagFields fields{{QStringLiteral("reason"), reason}};
    fields.insert(fields.end(), more.begin(), more.end());
    _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_skip"), fields);
}

QCoro::Task<std::optional<NackTarget>> ReliabilityService::_nackTargetOf(QString msgId)
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return std::nullopt;
    }
    try {
        const std::optional<OutboxNackTarget> row = co_await db->outbox().outboxNackTarget(msgId);
        if (!row) {
            co_return std::nullopt;
        }
        co_return NackTarget{row->toDeviceId.trimmed(), row->convoId.trimmed(), row->eventIdRef.trimmed(),
            row->payloadEventId.trimmed()};
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> ReliabilityService::_handleNackUndecryptableReceipt(
    QString deviceId, QString profileId, std::optional<int64_t> refSe, QString msgId)
{
    if (_nackV2Active()) {
        co_await _handleNackV2(std::move(deviceId), std::move(profileId), refSe, std::move(msgId));
        co_return;
    }
    if (_host.reliabilityInBackground()) {
        co_return;
    }
    if (!_flags.nackEnabled) {
        _nackSkip(QStringLiteral("disabled"));
        co_return;
    }
    deviceId = deviceId.trimmed();
    profileId = profileId.trimmed();
    msgId = msgId.trimmed();
    if (msgId.isEmpty() || deviceId.isEmpty() || _host.reliabilityIsOwnDevice(deviceId)) {
        _nackSkip(deviceId.isEmpty() || msgId.isEmpty() ? QStringLiteral("empty_ref") : QStringLiteral("own_device"),
            {{QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (!_nackReceiptAtMs.admit(msgId, now)) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    if (profileId.isEmpty()) {
        try {
            const std::optional<QString> p = co_await _host.reliabilityResolveProfileForDevice(deviceId);
            profileId = p.value_or(QString()).trimmed();
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
        if (profileId.isEmpty()) {
            _nackSkip(QStringLiteral("no_profile"), {{QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
            co_return;
        }
    }
    _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_received"),
        {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
    const std::optional<NackTarget> target = co_await _nackTargetOf(msgId);
    if (!self) {
        co_return;
    }
    const NackResendDecision decision = nackResendDecision(deviceId, profileId, target);
    if (decision == NackResendDecision::notAddressee) {
        _nackSkip(QStringLiteral("not_addressee"),
            {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
        co_return;
    }
    if (_ctx.clock().nowMs() - _resetPingSentAtMs.value(deviceId) > 29'999) {
        _forceSessionResetPing(deviceId, QStringLiteral("peer_nack"));
    }
    if (decision != NackResendDecision::resend) {
        _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_resend_miss"),
            {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("why"), toText(decision)}});
    }
    detach(_reEmitReceiptStateFor(deviceId, profileId), nullptr, "receipt_restate");
}

QCoro::Task<void> ReliabilityService::_handleNackV2(
    QString deviceId, QString profileId, std::optional<int64_t> refSe, QString msgId)
{
    if (!_flags.nackEnabled) {
        _nackSkip(QStringLiteral("disabled"));
        co_return;
    }
    deviceId = deviceId.trimmed();
    msgId = msgId.trimmed();
    AppDb* db = _host.reliabilityStore();
    if (!db || msgId.isEmpty() || deviceId.isEmpty() || _host.reliabilityIsOwnDevice(deviceId)) {
        _nackSkip(
            !deviceId.isEmpty() && !msgId.isEmpty() && db ? QStringLiteral("own_device") : QStringLiteral("empty_ref"),
            {{QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
        co_return;
    }
    if (_host.reliabilityInBackground()) {
        // Answered by the interface's controller when it comes back.
        Json queued = Json::object();
        queued["dev"] = deviceId.toStdString();
        queued["pid"] = profileId.trimmed().toStdString();
        queued["se"] = refSe ? Json(*refSe) : Json(nullptr);
        queued["at"] = _ctx.clock().nowMs();
        try {
            co_await db->kv().localKvSet(kNackQueued + msgId, QString::fromStdString(dumpJson(queued)));
            _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_queued_background"),
                {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
        } catch (...) {
        }
        co_return;
    }
    co_await _processNackV2(deviceId, msgId, profileId.trimmed(), refSe);
}

QCoro::Task<void> ReliabilityService::_processNackV2(
    QString deviceId, QString msgId, QString profileId, std::optional<int64_t> refSe)
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    auto store = [&]() -> AppDb& {
        AppDb* current = self ? _host.reliabilityStore() : nullptr;
        if (!current) {
            throw std::runtime_error("store closed");
        }
        return *current;
    };
    try {
        const std::optional<QString> answered = co_await store().kv().localKvGet(kNackAnswered + msgId);
        if (nackV2AnsweredRecently(answered, _ctx.clock().nowMs())) {
            _nackSkip(QStringLiteral("answered"), {{QStringLiteral("msg"), DiagLog::pfx(msgId)}});
        } else {
            bool go = true;
            if (profileId.isEmpty()) {
                try {
                    const std::optional<QString> p = co_await _host.reliabilityResolveProfileForDevice(deviceId);
                    profileId = p.value_or(QString()).trimmed();
                } catch (...) {
                }
                if (!self) {
                    co_return;
                }
                if (profileId.isEmpty()) {
                    _nackSkip(QStringLiteral("no_profile"), {{QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
                    go = false;
                }
            }
            if (go) {
                _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_received"),
                    {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("dev"), DiagLog::pfx(deviceId)},
                        {QStringLiteral("v"), 2}});
                const std::optional<NackTarget> target = co_await _nackTargetOf(msgId);
                if (!self) {
                    co_return;
                }
                const NackResendDecision decision = nackResendDecision(deviceId, profileId, target);
                if (decision == NackResendDecision::notAddressee) {
                    _nackSkip(QStringLiteral("not_addressee"),
                        {{QStringLiteral("msg"), DiagLog::pfx(msgId)},
                            {QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
                } else {
                    int64_t epoch = 0;
                    try {
                        epoch = co_await store().sessions().sessionV3EpochFor(deviceId);
                    } catch (...) {
                    }
                    if (!self) {
                        co_return;
                    }
                    const int64_t now = _ctx.clock().nowMs();
                    if (refSe && *refSe > 0 && *refSe < epoch) {
                        // The NACKed wire belongs to a session already replaced.
                        _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_no_reset"),
                            {{QStringLiteral("msg"), DiagLog::pfx(msgId)},
                                {QStringLiteral("dev"), DiagLog::pfx(deviceId)}});
                    } else if (now - _resetPingSentAtMs.value(deviceId) > 29'999) {
                        _cancelGraceTimer(deviceId);
                        _resetPingSentAtMs.insert(deviceId, now);
                        _healThrottleDirty();
                        co_await _sendSessionResetPingNow(deviceId, QStringLiteral("peer_nack"));
                        if (!self) {
                            co_return;
                        }
                    }
                    if (decision != NackResendDecision::resend) {
                        _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_resend_miss"),
                            {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("why"), toText(decision)}});
                    }
                    detach(_reEmitReceiptStateFor(deviceId, profileId), nullptr, "receipt_restate");
                    co_await store().kv().localKvSet(kNackAnswered + msgId, QString::number(_ctx.clock().nowMs()));
                }
            }
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("nack_v2_failed"),
                {{QStringLiteral("err"), classifyShortReason(e)}});
        }
    }
    if (AppDb* current = self ? _host.reliabilityStore() : nullptr) {
        try {
            co_await current->kv().localKvDelete(kNackQueued + msgId);
        } catch (...) {
        }
    }
}

QCoro::Task<void> ReliabilityService::_flushQueuedNacksV2()
{
    AppDb* db = _host.reliabilityStore();
    if (!db || _host.reliabilityInBackground() || !_nackV2Active()) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    QStringList keys;
    try {
        keys = co_await db->kv().localKvKeysWithPrefix(kNackQueued);
    } catch (...) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    int processed = 0;
    for (const QString& key : keys) {
        if (!self || processed >= kQueuedNacksPerFlush) {
            co_return;
        }
        AppDb* current = _host.reliabilityStore();
        if (!current) {
            co_return;
        }
        const QString msgId = key.mid(kNackQueued.size());
        try {
            const std::optional<QString> text = co_await current->kv().localKvGet(key);
            const std::optional<Json> doc = text ? parseJsonObject(text->toUtf8()) : std::nullopt;
            const int64_t at = doc ? json::lenientInt(*doc, "at") : 0;
            const QString dev = doc ? QString::fromStdString(json::lenientString(*doc, "dev")).trimmed() : QString();
            if (doc && !dev.isEmpty() && now - at <= kMarkKeepMs) {
                const QString pid = QString::fromStdString(json::lenientString(*doc, "pid")).trimmed();
                const Json* se = json::member(*doc, "se");
                const std::optional<int64_t> epoch = se && se->is_number() ? json::truncatedInt(*se) : std::nullopt;
                if (!self) {
                    co_return;
                }
                co_await _processNackV2(dev, msgId, pid, epoch);
                ++processed;
            } else if (self && _host.reliabilityStore()) {
                co_await _host.reliabilityStore()->kv().localKvDelete(key);
            }
        } catch (...) {
        }
    }
}

QCoro::Task<void> ReliabilityService::_runNackV2Housekeeping()
{
    AppDb* db = _host.reliabilityStore();
    if (!db || !_nackV2Active()) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _nackV2HousekeepingAtMs <= kHousekeepingGapMs) {
        co_return;
    }
    _nackV2HousekeepingAtMs = now;
    QPointer<ReliabilityService> self(this);
    try {
        const int64_t outbox = co_await db->outbox().outboxPruneSentOlderThan(now - kMarkKeepMs);
        if (!self) {
            co_return;
        }
        const int64_t attempts = co_await db->outbox().messageAttemptLogPruneOlderThan(now - kMarkKeepMs);
        int64_t marks = 0;
        for (const QString& prefix : {kNackAnswered, kNackEpochMark}) {
            if (!self) {
                co_return;
            }
            const QStringList keys = co_await db->kv().localKvKeysWithPrefix(prefix);
            for (const QString& key : keys) {
                if (!self) {
                    co_return;
                }
                const std::optional<QString> value = co_await db->kv().localKvGet(key);
                const int64_t at = value ? value->section(QLatin1Char('|'), -1).trimmed().toLongLong() : 0;
                if (now - at > kMarkKeepMs) {
                    co_await db->kv().localKvDelete(key);
                    ++marks;
                }
            }
        }
        if (self && outbox + attempts + marks > 0) {
            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("nack_v2_housekeeping"),
                {{QStringLiteral("outbox"), static_cast<qlonglong>(outbox)},
                    {QStringLiteral("attempts"), static_cast<qlonglong>(attempts)},
                    {QStringLiteral("marks"), static_cast<qlonglong>(marks)}});
        }
    } catch (...) {
    }
}

} // namespace quorvell
