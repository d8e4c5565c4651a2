// The no-device send queue: payloads parked per peer while the peer has no
// known device, kept in the store across restarts and encrypted for the
// peer's devices once a lookup finds any. One delivery runs per peer at a
// time, so a send and a retry pass that overlap cannot both send an entry.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"
#include "delivery/outbox_row_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/runtime_context.h"
#include "messaging/command_text.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int64_t kParkedMaxAgeMs = 86'400'000;
constexpr int64_t kParkedTtlSeconds = 604'800;
constexpr int64_t kRetryBaseDelayMs = 10'000;
constexpr int64_t kRetryMaxDelayMs = 600'000;

void sortEntries(std::vector<PendingNoDeviceEntry>& list)
{
    std::stable_sort(list.begin(), list.end(), [](const PendingNoDeviceEntry& a, const PendingNoDeviceEntry& b) {
        if (a.createdAtMs != b.createdAtMs) {
            return a.createdAtMs < b.createdAtMs;
        }
        return a.localEventId < b.localEventId;
    });
}

} // namespace

QCoro::Task<void> DeliveryService::_queuePendingNoDeviceEntry(PendingNoDeviceEntry entry, QString peerProfileId)
{
    QPointer<DeliveryService> self(this);
    const QString peer = peerProfileId.trimmed();
    const QString own = _host.deliveryOwnProfileId();
    if (!own.isEmpty() && peer == own) {
        _ctx.diag().event(QStringLiteral("send"), QStringLiteral("self_no_device_queue_skipped"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
        co_return;
    }
    if (AppDb* db = _host.deliveryStore()) {
        const PendingNoDeviceEntry row = entry;
        std::function<QCoro::Task<void>()> write = [db, row, peer]() -> QCoro::Task<void> {
            co_await db->queues().pendingNoDeviceSendUpsert(
                row.createdAtMs, row.localEventId, row.payload, peer, row.transportMetaJson);
        };
        co_await _host.deliveryRetryStoreBusy(std::move(write));
        if (!self) {
            co_return;
        }
    }
    std::vector<PendingNoDeviceEntry>& list = _noDevice.noDeviceQueue[peer];
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const PendingNoDeviceEntry& e) { return e.localEventId == entry.localEventId; }),
        list.end());
    list.push_back(std::move(entry));
    sortEntries(list);
}

QCoro::Task<void> DeliveryService::_dropPendingNoDeviceEntry(QString localEventId, QString peerProfileId)
{
    QPointer<DeliveryService> self(this);
    if (AppDb* db = _host.deliveryStore()) {
        std::function<QCoro::Task<void>()> erase = [db, localEventId]() -> QCoro::Task<void> {
            co_await db->queues().pendingNoDeviceSendDelete(localEventId);
        };
        co_await _host.deliveryRetryStoreBusy(std::move(erase));
        if (!self) {
            co_return;
        }
    }
    const auto it = _noDevice.noDeviceQueue.find(peerProfileId);
    if (it != _noDevice.noDeviceQueue.end()) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                       [&](const PendingNoDeviceEntry& e) { return e.localEventId == localEventId; }),
            list.end());
        if (list.empty()) {
            _noDevice.noDeviceQueue.erase(it);
            _noDevice.pendingNoDeviceRetryAtMs.remove(peerProfileId);
            _noDevice.pendingNoDeviceAttempts.remove(peerProfileId);
        }
    }
}

QCoro::Task<void> DeliveryService::_failPendingNoDeviceEntry(
    QString localEventId, QString peerProfileId, QString reason)
{
    QPointer<DeliveryService> self(this);
    // A closed store fails the write; the entry still leaves the queue.
    try {
        AppDb* db = _host.deliveryStore();
        if (db) {
            co_await db->deliveryState().updateEventLocalState(localEventId, QStringLiteral("failed"), reason);
        }
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    co_await _dropPendingNoDeviceEntry(localEventId, peerProfileId);
}

void DeliveryService::_removePendingNoDeviceEntryFromMemory(const QString& localEventId)
{
    for (auto it = _noDevice.noDeviceQueue.begin(); it != _noDevice.noDeviceQueue.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                       [&](const PendingNoDeviceEntry& e) { return e.localEventId == localEventId; }),
            list.end());
        if (list.empty()) {
            _noDevice.pendingNoDeviceRetryAtMs.remove(it->first);
            _noDevice.pendingNoDeviceAttempts.remove(it->first);
            it = _noDevice.noDeviceQueue.erase(it);
        } else {
            ++it;
        }
    }
}

QCoro::Task<void> DeliveryService::_flushPendingNoDeviceEntries(
    int64_t nowMs, QString peerProfileId, QStringList deviceIds)
{
    const auto it = _noDevice.noDeviceQueue.find(peerProfileId);
    if (it == _noDevice.noDeviceQueue.end() || it->second.empty()) {
        co_return;
    }
    // Deliveries for one peer run one after another: the second sees what
    // the first dropped and cannot send the same entry again.
    QPointer<DeliveryService> self(this);
    std::function<QCoro::Task<void>()> pass = [self, nowMs, peerProfileId, deviceIds]() -> QCoro::Task<void> {
        if (self) {
            co_await self->_flushPendingNoDeviceEntriesLocked(nowMs, peerProfileId, deviceIds);
        }
    };
    co_await _noDevice.noDeviceFlushChains.run<void>(peerProfileId, std::move(pass));
}

QCoro::Task<void> DeliveryService::_flushPendingNoDeviceEntriesLocked(
    int64_t nowMs, QString peerProfileId, QStringList deviceIds)
{
    QPointer<DeliveryService> self(this);
    const auto found = _noDevice.noDeviceQueue.find(peerProfileId);
    if (found == _noDevice.noDeviceQueue.end() || found->second.empty()) {
        co_return;
    }
    const QString ownDevice = _host.deliveryOwnDeviceId();
    QStringList targets;
    for (const QString& raw : deviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && id != ownDevice && !targets.contains(id)) {
            targets << id;
        }
    }
    if (targets.isEmpty() || !_host.deliveryStore()) {
        co_return;
    }
    const QStringList blocked = co_await _sendGateBlockingDevices(peerProfileId, targets);
    if (!self || !_host.deliveryStore()) {
        co_return;
    }
    for (const QString& id : blocked) {
        targets.removeAll(id);
    }
    if (targets.isEmpty()) {
        co_return;
    }

    const std::vector<PendingNoDeviceEntry> snapshot = found->second;
    for (const PendingNoDeviceEntry& entry : snapshot) {
        if (nowMs - entry.createdAtMs > kParkedMaxAgeMs) {
            co_await _failPendingNoDeviceEntry(entry.localEventId, peerProfileId, QStringLiteral("ttl_expired"));
            if (!self || !_host.deliveryStore()) {
                co_return;
            }
            continue;
        }
        const int64_t existing = co_await _host.deliveryStore()->outbox().outboxCountForEventRef(entry.localEventId);
        if (!self || !_host.deliveryStore()) {
            co_return;
        }
        if (existing > 0) {
            co_await _dropPendingNoDeviceEntry(entry.localEventId, peerProfileId);
            if (!self || !_host.deliveryStore()) {
                co_return;
            }
            continue;
        }
        int rows = 0;
        for (const QString& device : targets) {
            try {
                const QByteArray wire = co_await _encryptToPeerSerialized(device, peerProfileId, entry.payload);
                if (!self || !_host.deliveryStore()) {
                    co_return;
                }
                OutboxUpsert out
                    = delivery_rows::sealedOutboxRow(freshUuid(), device, wire, kParkedTtlSeconds, nowMs, nowMs);
                out.correlationId = entry.localEventId;
                out.eventIdRef = entry.localEventId;
                out.convoId = peerProfileId;
                out.transportMetaJson = entry.transportMetaJson;
                out.expiresAtMs = nowMs + kParkedTtlSeconds * 1000;
                co_await _host.deliveryStore()->outbox().outboxUpsert(out);
                ++rows;
            } catch (...) {
                if (!self) {
                    co_return;
                }
            }
            if (!self || !_host.deliveryStore()) {
                co_return;
            }
        }
        if (rows > 0) {
            detach(_mirrorFlushedParkedPayloadToOwnDevices(entry.payload, peerProfileId), &_ctx.diag(),
                "mirror_parked_payload");
            co_await _dropPendingNoDeviceEntry(entry.localEventId, peerProfileId);
        } else {
            co_await _failPendingNoDeviceEntry(
                entry.localEventId, peerProfileId, QStringLiteral("no_deliverable_target"));
        }
        if (!self || !_host.deliveryStore()) {
            co_return;
        }
    }
    _host.deliveryConversationChanged(peerProfileId);
    _host.deliveryKickOutbox();
}

QCoro::Task<void> DeliveryService::_retryPendingNoDeviceSend()
{
    // One pass at a time: a caller arriving meanwhile waits for the running one.
    if (_noDevice.noDeviceRetryPass.valid() && !_noDevice.noDeviceRetryPass.isDone()) {
        const SharedTask<void> running = _noDevice.noDeviceRetryPass;
        co_await running;
        co_return;
    }
    _noDevice.noDeviceRetryPass = SharedTask<void>(_retryPendingNoDeviceSendPass());
    const SharedTask<void> mine = _noDevice.noDeviceRetryPass;
    co_await mine;
}

QCoro::Task<void> DeliveryService::_retryPendingNoDeviceSendPass()
{
    QPointer<DeliveryService> self(this);
    const QString ownDevice = _host.deliveryOwnDeviceId();
    if (ownDevice.isEmpty() || !_host.deliveryCanSeal() || !_host.deliveryRelayBound() || !_host.deliveryStore()
        || _noDevice.noDeviceQueue.empty()) {
        co_return;
    }
    QStringList peers;
    for (const auto& [peer, list] : _noDevice.noDeviceQueue) {
        peers << peer;
    }
    for (const QString& peer : peers) {
        const int64_t now = _ctx.clock().nowMs();
        const int64_t attempts = _noDevice.pendingNoDeviceAttempts.value(peer, 0);
        int64_t delay = kRetryBaseDelayMs;
        for (int64_t i = 0; i < attempts && delay < kRetryMaxDelayMs; ++i) {
            delay *= 2;
        }
        delay = std::min(delay, kRetryMaxDelayMs);
        const auto last = _noDevice.pendingNoDeviceRetryAtMs.constFind(peer);
        if (last != _noDevice.pendingNoDeviceRetryAtMs.constEnd() && now - *last < delay) {
            continue;
        }
        _noDevice.pendingNoDeviceRetryAtMs.insert(peer, now);
        const auto it = _noDevice.noDeviceQueue.find(peer);
        if (it == _noDevice.noDeviceQueue.end() || it->second.empty()) {
            if (it != _noDevice.noDeviceQueue.end()) {
                _noDevice.noDeviceQueue.erase(it);
            }
            _noDevice.pendingNoDeviceAttempts.remove(peer);
            continue;
        }
        QStringList devices;
        bool listed = false;
        try {
            devices = co_await _listRecipientDevicesForSend(peer, ownDevice, attempts < 2);
            listed = true;
        } catch (...) {
            listed = false;
        }
        if (!self) {
            co_return;
        }
        if (listed && !devices.isEmpty()) {
            _noDevice.pendingNoDeviceAttempts.remove(peer);
            co_await _flushPendingNoDeviceEntries(_ctx.clock().nowMs(), peer, devices);
            if (!self) {
                co_return;
            }
        } else {
            _noDevice.pendingNoDeviceAttempts.insert(peer, attempts + 1);
        }
    }
}

QCoro::Task<void> DeliveryService::_loadPendingNoDeviceSendFromDb()
{
    QPointer<DeliveryService> self(this);
    AppDb* db = _host.deliveryStore();
    if (!db) {
        co_return;
    }
    const std::vector<PendingNoDeviceSend> rows = co_await db->queues().pendingNoDeviceSendListAll();
    if (!self) {
        co_return;
    }
    _noDevice.noDeviceQueue.clear();
    _noDevice.pendingNoDeviceRetryAtMs.clear();
    _noDevice.pendingNoDeviceAttempts.clear();
    const QString own = _host.deliveryOwnProfileId();
    for (const PendingNoDeviceSend& row : rows) {
        const QString peer = row.profileId.trimmed();
        const QString localEventId = row.localEventId.trimmed();
        const QString payloadB64 = row.payloadB64.trimmed();
        if (!peer.isEmpty() && !localEventId.isEmpty() && !payloadB64.isEmpty()) {
            if (!own.isEmpty() && peer == own) {
                try {
                    co_await db->queues().pendingNoDeviceSendDelete(row.localEventId);
                } catch (...) {
                }
                if (!self) {
                    co_return;
                }
                _ctx.diag().event(QStringLiteral("send"), QStringLiteral("self_no_device_entry_purged"),
                    {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
                continue;
            }
            const std::optional<QByteArray> payload = b64Decode(payloadB64);
            if (!payload) {
                try {
                    co_await db->queues().pendingNoDeviceSendDelete(row.localEventId);
                } catch (...) {
                }
                if (!self) {
                    co_return;
                }
                continue;
            }
            PendingNoDeviceEntry entry;
            entry.localEventId = localEventId;
            entry.payload = *payload;
            const QString meta = row.transportMetaJson.value_or(QString()).trimmed();
            if (!meta.isEmpty()) {
                entry.transportMetaJson = meta;
            }
            entry.createdAtMs = row.createdAtMs;
            _noDevice.noDeviceQueue[peer].push_back(std::move(entry));
        } else if (!localEventId.isEmpty()) {
            try {
                co_await db->queues().pendingNoDeviceSendDelete(row.localEventId);
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
        }
    }
    for (auto& [peer, list] : _noDevice.noDeviceQueue) {
        sortEntries(list);
    }
}

QCoro::Task<void> DeliveryService::_mirrorFlushedParkedPayloadToOwnDevices(QByteArray payload, QString peerProfileId)
{
    const QString peer = peerProfileId.trimmed();
    const QString own = _host.deliveryOwnProfileId();
    if (peer.isEmpty() || peer.startsWith(QStringLiteral("group:")) || peer == own) {
        co_return;
    }
    E2ePayloadV1 decoded;
    try {
        decoded = E2ePayloadV1::decode(payload);
    } catch (...) {
        co_return;
    }
    if (decoded.events.empty()) {
        co_return;
    }
    const auto* msg = dynamic_cast<const MsgEventV1*>(decoded.events.front().get());
    if (msg == nullptr || isHiddenMessageControlText(msg->text) || isDeleteForAllCommandText(msg->text)) {
        // Attachment and sticker copies belong to their own flows.
        co_return;
    }
    co_await _mirrorTextMessageToOwnDevices(
        peer, decoded.createdAtMs, msg->exp, msg->linkPreview, msg->text, msg->eventId, msg->replyToEventId);
}

} // namespace quorvell
