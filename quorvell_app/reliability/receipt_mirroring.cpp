// Receipts beyond the flush: the user's other devices learn what peers
// received and read, a peer device that could not open our envelopes gets
// the receipt state of its recent messages again, and a periodic backstop
// re-queues read receipts that may have been lost.

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "messaging/self_mirror_commands.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_receipts.h"

#include <QPointer>

namespace quorvell {

namespace {

constexpr int64_t kReEmitGapMs = 600'000;
constexpr int64_t kReEmitForgetMs = 6'000'000;
constexpr int kReEmitKept = 256;
constexpr int64_t kReconcileGapMs = 300'000;
constexpr int64_t kReconcileWindowMs = 7'200'000;
constexpr int64_t kReconcileRecentInboundMs = 1'800'000;
constexpr int64_t kReconciledAgainAfterMs = 1'800'000;
constexpr int kReconciledKept = 1'024;

} // namespace

QCoro::Task<void> ReliabilityService::_mirrorReceiptsToOwnDevices(
    std::optional<QString> peerProfileId, QStringList payloadEventIds, QString status)
{
    if (_host.reliabilityInBackground()) {
        co_return;
    }
    const QString ownProfile = _host.reliabilityOwnProfileId().trimmed();
    const QString ownDevice = _host.reliabilityOwnDeviceId().trimmed();
    if (ownProfile.isEmpty() || ownProfile.startsWith(QLatin1String("LOCAL-")) || ownDevice.isEmpty()) {
        co_return;
    }
    QStringList refs;
    for (const QString& id : payloadEventIds) {
        const QString ref = id.trimmed();
        if (!ref.isEmpty() && !refs.contains(ref)) {
            refs << ref;
        }
    }
    status = status.trimmed();
    if (refs.isEmpty() || status.isEmpty()) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    QStringList targets;
    try {
        targets = co_await _delivery._listRecipientDevicesForSend(ownProfile, ownDevice);
    } catch (...) {
        co_return;
    }
    if (!self || targets.isEmpty()) {
        co_return;
    }
    const QString peer = peerProfileId.value_or(QString()).trimmed();
    try {
        ControlMessageOptions options;
        options.targetDeviceIds = targets;
        // Built before the co_await: GCC 12 frees temporaries of a
        // conditional inside co_await arguments too early.
        const std::optional<QString> mirroredPeer = peer.isEmpty() ? std::nullopt : std::optional(peer);
        QString command = buildSelfMirrorReceiptCommand(_ctx.clock().nowMs(), mirroredPeer, refs, status);
        co_await _delivery.sendControlMessage(std::move(command), ownProfile, options);
        if (self) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("receipt_mirror_sent"),
                {{QStringLiteral("status"), status}, {QStringLiteral("count"), static_cast<qlonglong>(refs.size())},
                    {QStringLiteral("targets"), static_cast<qlonglong>(targets.size())},
                    {QStringLiteral("peer"), peer.isEmpty() ? QString() : DiagLog::pfx(peer)}});
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("receipt_mirror_fail"),
                {{QStringLiteral("status"), status}, {QStringLiteral("count"), static_cast<qlonglong>(refs.size())},
                    {QStringLiteral("reason"), classifyShortReason(e)}});
        }
    }
}

QCoro::Task<void> ReliabilityService::_reEmitReceiptStateFor(QString peerDeviceId, QString peerProfileId)
{
    AppDb* db = _host.reliabilityStore();
    const QString ownDevice = _host.reliabilityOwnDeviceId().trimmed();
    peerDeviceId = peerDeviceId.trimmed();
    peerProfileId = peerProfileId.trimmed();
    if (!db || ownDevice.isEmpty() || peerDeviceId.isEmpty() || _host.reliabilityIsOwnDevice(peerDeviceId)) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    const auto last = _receiptReEmitAtMs.constFind(peerDeviceId);
    if (last != _receiptReEmitAtMs.cend() && now - last.value() < kReEmitGapMs) {
        co_return;
    }
    _receiptReEmitAtMs.insert(peerDeviceId, now);
    if (_receiptReEmitAtMs.size() > kReEmitKept) {
        _receiptReEmitAtMs.removeIf([now](const auto& it) { return it.value() < now - kReEmitForgetMs; });
    }
    QPointer<ReliabilityService> self(this);
    std::vector<InboundReceiptTarget> targets;
    try {
        targets = co_await db->receipts().recentInboundReceiptTargets(peerProfileId, ownDevice);
    } catch (...) {
        co_return;
    }
    int64_t written = 0;
    for (const InboundReceiptTarget& target : targets) {
        AppDb* current = self ? _host.reliabilityStore() : nullptr;
        if (!current) {
            co_return;
        }
        if (target.payloadEventId.trimmed().isEmpty()) {
            continue;
        }
        const QString status = target.readAtMs.value_or(0) >= 1 ? QStringLiteral("read") : QStringLiteral("delivered");
        try {
            co_await current->receipts().pendingReceiptUpsert(
                peerProfileId, now, target.payloadEventId.trimmed(), peerDeviceId, peerProfileId, status, now);
            ++written;
        } catch (...) {
        }
    }
    if (self && written > 0) {
        _ctx.diag().event(QStringLiteral("receipt"), QStringLiteral("restate_after_heal"),
            {{QStringLiteral("dev"), DiagLog::pfx(peerDeviceId)},
                {QStringLiteral("count"), static_cast<qlonglong>(written)}});
        _startReceiptFlush();
        _host.reliabilityKickOutbox();
    }
}

bool ReliabilityService::_shouldReEmitReconciledReceipt(const QString& key, int64_t nowMs)
{
    const auto last = _reconciledReceiptAtMs.constFind(key);
    if (last != _reconciledReceiptAtMs.cend() && nowMs - last.value() < kReconciledAgainAfterMs) {
        return false;
    }
    if (_reconciledReceiptAtMs.size() >= kReconciledKept) {
        auto oldest = _reconciledReceiptAtMs.begin();
        for (auto it = _reconciledReceiptAtMs.begin(); it != _reconciledReceiptAtMs.end(); ++it) {
            if (it.value() < oldest.value()) {
                oldest = it;
            }
        }
        _reconciledReceiptAtMs.erase(oldest);
    }
    _reconciledReceiptAtMs.insert(key, nowMs);
    return true;
}

QCoro::Task<void> ReliabilityService::_runReadReceiptReconcileBackstop()
{
    AppDb* db = _host.reliabilityStore();
    const QString ownDevice = _host.reliabilityOwnDeviceId().trimmed();
    if (_readReceiptReconcileRunning || !db || ownDevice.isEmpty()) {
        co_return;
    }
    const int64_t runAt = _ctx.clock().nowMs();
    if (runAt - _readReceiptReconcileAtMs < kReconcileGapMs) {
        co_return;
    }
    _readReceiptReconcileAtMs = runAt;
    _readReceiptReconcileRunning = true;
    QPointer<ReliabilityService> self(this);
    const int64_t windowStart = runAt - kReconcileWindowMs;
    int64_t queued = 0;
    try {
        const QStringList convos = co_await db->receipts().convoIdsWithRecentInboundReads(windowStart, ownDevice);
        for (const QString& raw : convos) {
            const QString convo = raw.trimmed();
            AppDb* current = self ? _host.reliabilityStore() : nullptr;
            if (!current) {
                co_return;
            }
            if (convo.isEmpty()) {
                continue;
            }
            int64_t latest = 0;
            try {
                latest = co_await current->receipts().latestInboundAtMs(convo);
            } catch (...) {
            }
            if (latest < 1 || runAt - latest > kReconcileRecentInboundMs) {
                continue;
            }
            QStringList refs;
            QStringList devices;
            try {
                refs = co_await current->receipts().recentReadReceiptTargets(convo, windowStart, ownDevice);
                if (refs.isEmpty()) {
                    continue;
                }
                const DbRows listed = co_await current->contacts().contactDevicesList(convo);
                for (const DbRow& row : listed) {
                    devices << row.text(u"device_id").trimmed();
                }
            } catch (...) {
                continue;
            }
            if (!self) {
                co_return;
            }
            for (const QString& device : devices) {
                if (device.isEmpty() || _host.reliabilityIsOwnDevice(device)) {
                    continue;
                }
                for (const QString& ref : refs) {
                    if (!_shouldReEmitReconciledReceipt(device + QLatin1Char('|') + ref, runAt)) {
                        continue;
                    }
                    try {
                        co_await current->receipts().pendingReceiptUpsert(
                            convo, runAt, ref, device, convo, QStringLiteral("read"), runAt);
                        ++queued;
                    } catch (...) {
                    }
                    if (!self) {
                        co_return;
                    }
                }
            }
        }
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    _readReceiptReconcileRunning = false;
    if (queued > 0) {
        _ctx.diag().event(QStringLiteral("receipt"), QStringLiteral("reconcile_backstop"),
            {{QStringLiteral("queued"), static_cast<qlonglong>(queued)}});
        _startReceiptFlush();
    }
}

} // namespace quorvell
