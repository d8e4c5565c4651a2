// The receipt flush: the queued rows of "pending_receipts" sealed into one
// end-to-end payload and one relay outbox row per peer device, with the
// per-device backoff, the drop rules and the triggers that run the flush.

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_receipts.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int64_t kFlushReadLimit = 512;
constexpr int64_t kUnresolvedKeepMs = 604'800'000; // 7 days
constexpr int64_t kIdleNoteGapMs = 600'000;
constexpr int kMaxTargetsPerProfile = 8;
constexpr int64_t kReceiptTtlSeconds = 86'400;
constexpr int64_t kBackoffBaseMs = 5'000;
constexpr int64_t kBackoffCapMs = 300'000;
constexpr int kBackoffMaxDoublings = 6;
const QString kReceiptArea = QStringLiteral("receipt");
const QString kNackStatus = QStringLiteral("nack_undecryptable");
const QString kNackEpochPrefix = QStringLiteral("nse:");

// The store closed, or the service ended, while a run was waiting.
class ReceiptFlushAborted : public std::runtime_error {
public:
    ReceiptFlushAborted()
        : std::runtime_error("store closed during the receipt flush")
    {
    }
};

// A queued row as its copies are counted; a status that rose since is a new
// receipt that every device gets again.
QString receiptCopyKey(const PendingReceipt& row)
{
    return row.peerDeviceId + QLatin1Char('\n') + row.payloadEventId + QLatin1Char('\n') + row.status;
}

struct ReceiptGroup {
    QString key;
    QString profile;
    QString target;
    std::optional<QString> convoId;
    std::vector<PendingReceipt> rows;
};

} // namespace

QCoro::Task<int> ReliabilityService::_flushPendingReceiptsBestEffort()
{
    if (_host.reliabilityInBackground()) {
        _ctx.diag().event(kReceiptArea, QStringLiteral("flush_deferred_background"),
            {{QStringLiteral("site"), QStringLiteral("flush")}});
        co_return 0;
    }
    if (_receiptFlushInFlight) {
        // Merged: the running flush runs once more when it ends.
        _receiptFlushQueued = true;
        co_return 0;
    }
    const QString ownDevice = _host.reliabilityOwnDeviceId();
    if (!_host.reliabilityStore() || ownDevice.isEmpty() || !_host.reliabilityCanSeal()) {
        const QString reason = !_host.reliabilityStore() ? QStringLiteral("no_db")
            : !ownDevice.isEmpty()                       ? QStringLiteral("no_ratchet")
                                                         : QStringLiteral("no_device");
        _ctx.diag().event(kReceiptArea, QStringLiteral("flush_skip"), {{QStringLiteral("reason"), reason}});
        co_return 0;
    }
    QPointer<ReliabilityService> self(this);
    _receiptFlushInFlight = true;
    auto sent = std::make_shared<int>(0);
    std::exception_ptr failure;
    try {
        QCoro::Task<int> run = _receiptFlushRun(ownDevice, sent);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return *sent;
    }
    _receiptFlushInFlight = false;
    if (*sent > 0) {
        _host.reliabilityConversationsChanged();
    }
    if (_receiptFlushQueued) {
        _receiptFlushQueued = false;
        _startReceiptFlush();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    const int count = *sent;
    co_return count;
}

QCoro::Task<void> ReliabilityService::_flushPendingReceiptsIgnoringErrors()
{
    try {
        QCoro::Task<int> flush = _flushPendingReceiptsBestEffort();
        co_await std::move(flush);
    } catch (...) {
    }
}

QCoro::Task<int> ReliabilityService::_receiptFlushRun(QString ownDeviceId, std::shared_ptr<int> sent)
{
    QPointer<ReliabilityService> self(this);
    auto store = [&]() -> AppDb& {
        AppDb* db = self ? _host.reliabilityStore() : nullptr;
        if (!db) {
            throw ReceiptFlushAborted();
        }
        return *db;
    };
    const std::vector<PendingReceipt> rows = co_await store().receipts().pendingReceiptList(kFlushReadLimit);
    if (!self || rows.empty()) {
        co_return 0;
    }

    // Classification: every row goes to the groups of its target devices,
    // stays unresolved, or is dropped.
    const int64_t classifiedAt = _ctx.clock().nowMs();
    QHash<QString, std::optional<QString>> deviceProfiles;
    QHash<QString, QStringList> profileDevices;
    std::vector<ReceiptGroup> groups;
    QHash<QString, size_t> groupIndex;
    std::vector<PendingReceipt> dropped;
    int64_t markedForDrop = 0;
    int64_t stale = 0;
    int64_t unresolved = 0;
    QHash<QString, int> copiesOwed;
    std::vector<PendingReceipt> settledEarlier;
    for (const PendingReceipt& row : rows) {
        const QString device = row.peerDeviceId;
        const QString convo = row.convoId.value_or(QString());
        QString profile = row.peerProfileId.value_or(QString());
        if (profile.startsWith(QLatin1String("dev:"))) {
            profile.clear();
        }
        if (profile.isEmpty() && !device.isEmpty()) {
            if (!deviceProfiles.contains(device)) {
                std::optional<QString> owner;
                try {
                    owner = co_await store().contacts().deviceProfileCached(device);
                } catch (const ReceiptFlushAborted&) {
                    throw;
                } catch (...) {
                    // No answer: the row stays without a profile.
                }
                if (!self) {
                    co_return 0;
                }
                deviceProfiles.insert(device, owner);
            }
            profile = deviceProfiles.value(device).value_or(QString()).trimmed();
        }
        if (profile.isEmpty() && !convo.isEmpty() && !convo.startsWith(QLatin1String("group:"))
            && !convo.startsWith(QLatin1String("dev:"))) {
            profile = convo;
        }
        if (profile.isEmpty()) {
            if (classifiedAt - row.updatedAtMs <= kUnresolvedKeepMs) {
                ++unresolved;
            } else {
                ++stale;
                dropped.push_back(row);
            }
            continue;
        }
        if (_host.reliabilityIsDemoConvo(profile) || device.startsWith(QLatin1String("demo"))) {
            ++markedForDrop;
            dropped.push_back(row);
            continue;
        }
        if (!profileDevices.contains(profile)) {
            QStringList ids;
            try {
                const DbRows listed = co_await store().contacts().contactDevicesList(profile);
                for (const DbRow& d : listed) {
                    const QString id = d.text(u"device_id").trimmed();
                    if (!id.isEmpty()) {
                        ids << id;
                    }
                }
            } catch (const ReceiptFlushAborted&) {
                throw;
            } catch (...) {
                ids.clear(); // no devices known: only the sender device remains
            }
            if (!self) {
                co_return 0;
            }
            profileDevices.insert(profile, ids);
        }
        QStringList targets;
        if (!device.isEmpty() && !_host.reliabilityIsOwnDevice(device)) {
            targets << device;
        }
        if (row.status == kNackStatus) {
            // A negative acknowledgement answers the one device that sent
            // the envelope.
            if (targets.isEmpty()) {
                ++markedForDrop;
                dropped.push_back(row);
                _ctx.diag().event(kReceiptArea, QStringLiteral("nack_drop_no_sender"),
                    {{QStringLiteral("msg"), DiagLog::pfx(row.payloadEventId)}});
                continue;
            }
        } else {
            for (const QString& id : profileDevices.value(profile)) {
                if (targets.size() >= kMaxTargetsPerProfile) {
                    break;
                }
                if (!_host.reliabilityIsOwnDevice(id) && !targets.contains(id)) {
                    targets << id;
                }
            }
        }
        // Devices that took their copy in an earlier run while another
        // device of the row was failing are not sent it again.
        const QString rowKey = receiptCopyKey(row);
        const auto given = _receiptCopiesSent.constFind(rowKey);
        if (given != _receiptCopiesSent.cend() && !targets.isEmpty()) {
            targets.removeIf([&given](const QString& t) { return given->contains(t); });
            if (targets.isEmpty()) {
                settledEarlier.push_back(row);
                continue;
            }
        }
        if (targets.isEmpty()) {
            // Owed only to this user's own devices.
            ++markedForDrop;
            dropped.push_back(row);
            continue;
        }
        // The row leaves the queue once every one of these devices has its copy.
        copiesOwed.insert(rowKey, static_cast<int>(targets.size()));
        for (const QString& target : targets) {
            const QString key = profile + QLatin1Char('\n') + target;
            auto it = groupIndex.find(key);
            if (it == groupIndex.end()) {
                it = groupIndex.insert(key, groups.size());
                groups.push_back(ReceiptGroup{key, profile, target, std::nullopt, {}});
            }
            ReceiptGroup& group = groups[*it];
            group.rows.push_back(row);
            if (!group.convoId && !convo.isEmpty()) {
                group.convoId = convo;
            }
        }
    }

    if (!settledEarlier.empty()) {
        co_await store().receipts().pendingReceiptDeleteRecords(settledEarlier);
        if (!self) {
            co_return 0;
        }
        for (const PendingReceipt& row : settledEarlier) {
            _receiptCopiesSent.remove(receiptCopyKey(row));
        }
    }
    if (!dropped.empty()) {
        co_await store().receipts().pendingReceiptDeleteRecords(dropped);
        if (!self) {
            co_return 0;
        }
        _ctx.diag().event(kReceiptArea, QStringLiteral("flush_drop"),
            {{QStringLiteral("own_only"), static_cast<qlonglong>(markedForDrop)},
                {QStringLiteral("stale"), static_cast<qlonglong>(stale)}});
    }
    if (groups.empty()) {
        _noteReceiptFlushIdle(static_cast<int64_t>(rows.size()), unresolved);
        co_return 0;
    }

    _ctx.diag().event(kReceiptArea, QStringLiteral("flush_start"),
        {{QStringLiteral("pending_count"), static_cast<qlonglong>(rows.size())},
            {QStringLiteral("groups"), static_cast<qlonglong>(groups.size())}});
    const int64_t sendAt = _ctx.clock().nowMs();
    const bool nackEpochs = _flags.multidevice.nackV2For(ownDeviceId);
    for (ReceiptGroup& group : groups) {
        const auto backoff = _receiptFlushBackoff.constFind(group.key);
        if (backoff != _receiptFlushBackoff.cend() && sendAt < backoff->retryAtMs) {
            continue;
        }
        std::exception_ptr failure;
        try {
            std::vector<E2eEventPtr> events;
            for (const PendingReceipt& row : group.rows) {
                auto receipt = std::make_shared<ReceiptEventV1>();
                receipt->eventId = freshUuid();
                receipt->refEventId = row.payloadEventId;
                receipt->status = row.status;
                if (row.status == kNackStatus) {
                    receipt->refKind = QStringLiteral("msg_id");
                    if (nackEpochs) {
                        try {
                            const std::optional<QString> stored
                                = co_await store().kv().localKvGet(kNackEpochPrefix + row.payloadEventId);
                            bool ok = false;
                            const int64_t epoch = stored ? stored->section(QLatin1Char('|'), 0, 0).toLongLong(&ok) : 0;
                            if (ok && epoch > 0) {
                                receipt->refSe = epoch;
                            }
                        } catch (const ReceiptFlushAborted&) {
                            throw;
                        } catch (...) {
                            // Sent without an epoch.
                        }
                    }
                }
                events.push_back(std::move(receipt));
            }
            const QByteArray bytes
                = E2ePayloadV1(ownDeviceId, sendAt, std::move(events), E2ePayloadV1::ownCaps()).encode();
            // The session step syncs with the outbox row written next, before
            // the receipt can leave.
            const QByteArray wire
                = co_await _delivery._encryptToPeerSerialized(group.target, group.profile, bytes, false, false, true);
            PendingReceiptOutboxRow out;
            out.ciphertextB64 = QString::fromLatin1(b64Encode(wire));
            out.convoId = group.convoId;
            out.createdAtMs = sendAt;
            out.msgId = freshUuid();
            out.nextRetryAtMs = sendAt;
            out.toDeviceId = group.target;
            out.ttlSeconds = kReceiptTtlSeconds;
            // Only rows no other device still waits for leave the queue
            // with this outbox row; a device that fails keeps the row for
            // the next run.
            std::vector<PendingReceipt> settled;
            for (const PendingReceipt& row : group.rows) {
                const QString rowKey = receiptCopyKey(row);
                if (copiesOwed.value(rowKey) <= 1) {
                    settled.push_back(row);
                }
            }
            co_await store().receipts().pendingReceiptQueueOutbox(out, settled);
            if (!self) {
                co_return *sent;
            }
            for (const PendingReceipt& row : group.rows) {
                const QString rowKey = receiptCopyKey(row);
                if (--copiesOwed[rowKey] <= 0) {
                    _receiptCopiesSent.remove(rowKey);
                } else {
                    _receiptCopiesSent[rowKey].insert(group.target);
                }
            }
            *sent += static_cast<int>(group.rows.size());
            _receiptFlushBackoff.remove(group.key);
            _ctx.diag().event(kReceiptArea, QStringLiteral("queued"),
                {{QStringLiteral("peer"), DiagLog::pfx(group.profile)},
                    {QStringLiteral("to_dev"), DiagLog::pfx(group.target)},
                    {QStringLiteral("count"), static_cast<qlonglong>(group.rows.size())}});
        } catch (const ReceiptFlushAborted&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return *sent;
        }
        if (failure) {
            co_await _receiptFlushGroupFailed(
                group.key, group.profile, group.target, group.rows, failure, classifiedAt);
            if (!self) {
                co_return *sent;
            }
        }
    }
    const int count = *sent;
    co_return count;
}

QCoro::Task<void> ReliabilityService::_receiptFlushGroupFailed(QString key, QString profile, QString target,
    std::vector<PendingReceipt> rows, std::exception_ptr error, int64_t classifiedAtMs)
{
    QPointer<ReliabilityService> self(this);
    QString reason = QStringLiteral("other");
    QString summary = QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reason = classifyShortReason(e);
        summary = summarizeDiagnosticError(e);
    } catch (...) {
    }
    const int64_t now = _ctx.clock().nowMs();
    _receiptFlushLastFailureAtMs = now;
    ++_receiptFlushFailureCount;
    _receiptFlushLastFailure = summary;
    const int64_t failures = _receiptFlushBackoff.value(key).failures;
    const int64_t delay = std::min(kBackoffCapMs, kBackoffBaseMs << std::min<int64_t>(failures, kBackoffMaxDoublings));
    _receiptFlushBackoff.insert(key, ReceiptBackoffEntry{failures + 1, now + delay});
    _ctx.diag().event(kReceiptArea, QStringLiteral("queue_fail"),
        {{QStringLiteral("peer"), DiagLog::pfx(profile)}, {QStringLiteral("to_dev"), DiagLog::pfx(target)},
            {QStringLiteral("reason"), reason}});

    // The device or its keys are gone: its negative acknowledgements can
    // never be answered.
    if (reason == u"not_found") {
        std::vector<PendingReceipt> nacks;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(nacks),
            [](const PendingReceipt& r) { return r.status == kNackStatus; });
        if (AppDb* db = _host.reliabilityStore(); !nacks.empty() && db) {
            try {
                co_await db->receipts().pendingReceiptDeleteRecords(nacks);
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
            _ctx.diag().event(kReceiptArea, QStringLiteral("nack_drop_dead_sender"),
                {{QStringLiteral("to_dev"), DiagLog::pfx(target)},
                    {QStringLiteral("count"), static_cast<qlonglong>(nacks.size())}});
        }
    }
    std::vector<PendingReceipt> stale;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(stale),
        [classifiedAtMs](const PendingReceipt& r) { return classifiedAtMs - r.updatedAtMs > kUnresolvedKeepMs; });
    if (AppDb* db = _host.reliabilityStore(); !stale.empty() && db) {
        try {
            co_await db->receipts().pendingReceiptDeleteRecords(stale);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
        _ctx.diag().event(kReceiptArea, QStringLiteral("flush_drop"),
            {{QStringLiteral("stale"), static_cast<qlonglong>(stale.size())}});
    }
}

void ReliabilityService::_noteReceiptFlushIdle(int64_t rowsRead, int64_t unresolved)
{
    const int64_t now = _ctx.clock().nowMs();
    if (_receiptFlushIdleNotedAtMs != 0 && now - _receiptFlushIdleNotedAtMs < kIdleNoteGapMs) {
        return;
    }
    _receiptFlushIdleNotedAtMs = now;
    _ctx.diag().event(kReceiptArea, QStringLiteral("flush_idle"),
        {{QStringLiteral("pending_count"), static_cast<qlonglong>(rowsRead)},
            {QStringLiteral("unresolved"), static_cast<qlonglong>(unresolved)}});
}

QCoro::Task<void> ReliabilityService::_persistPendingReceiptIntents(std::vector<ReceiptIntent> intents, int64_t nowMs)
{
    std::vector<PendingReceipt> rows;
    rows.reserve(intents.size());
    for (const ReceiptIntent& intent : intents) {
        PendingReceipt row;
        row.payloadEventId = intent.payloadEventId.trimmed();
        row.peerDeviceId = intent.peerDeviceId.trimmed();
        if (row.payloadEventId.isEmpty() || row.peerDeviceId.isEmpty()) {
            continue;
        }
        row.convoId = intent.convoId;
        row.peerProfileId = intent.peerProfileId;
        row.status = intent.status;
        row.createdAtMs = nowMs;
        row.updatedAtMs = nowMs;
        rows.push_back(std::move(row));
    }
    if (rows.empty()) {
        co_return;
    }
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return;
    }
    co_await db->receipts().pendingReceiptUpsertBatch(std::move(rows));
}

void ReliabilityService::_startReceiptFlush()
{
    auto run = [](QPointer<ReliabilityService> self) -> QCoro::Task<void> {
        if (!self) {
            co_return;
        }
        QCoro::Task<void> flush = self->_flushPendingReceiptsIgnoringErrors();
        co_await std::move(flush);
    };
    detach(run(QPointer<ReliabilityService>(this)), nullptr, "receipt_flush");
}

void ReliabilityService::_startReceiptFlushAfterInbound()
{
    auto run = [](QPointer<ReliabilityService> self) -> QCoro::Task<void> {
        if (!self) {
            co_return;
        }
        try {
            QCoro::Task<int> flush = self->_flushPendingReceiptsBestEffort();
            co_await std::move(flush);
        } catch (const std::exception& e) {
            if (self) {
                self->_ctx.diag().event(kReceiptArea, QStringLiteral("flush_after_inbound_failed"),
                    {{QStringLiteral("reason"), classifyShortReason(e)}});
            }
            co_return;
        }
        if (self && !self->_host.reliabilityTransportBlocked()) {
            self->_host.reliabilityKickOutbox();
        }
    };
    detach(run(QPointer<ReliabilityService>(this)), nullptr, "receipt_flush_after_inbound");
}

ReceiptFlushDiagnostics ReliabilityService::receiptFlushDiagnostics() const
{
    return ReceiptFlushDiagnostics{_receiptFlushInFlight, _receiptFlushQueued, _receiptFlushFailureCount,
        _receiptFlushLastFailureAtMs, _receiptFlushLastFailure};
}

QCoro::Task<void> ReliabilityService::_runWatchdogReliabilitySteps()
{
    // Receipts at least every 30 s, whatever else triggers them.
    const int64_t now = _ctx.clock().nowMs();
    if (!_host.reliabilityTransportBlocked() && now - _receiptFlushWatchdogAtMs > 29'999) {
        _receiptFlushWatchdogAtMs = now;
        QPointer<ReliabilityService> self(this);
        QCoro::Task<void> flush = _flushPendingReceiptsIgnoringErrors();
        co_await std::move(flush);
        if (!self) {
            co_return;
        }
    }
    // The convergence backstops that come before it are not built yet.
    QCoro::Task<void> reconcile = _runReadReceiptReconcileBackstop();
    co_await std::move(reconcile);
}

} // namespace quorvell
