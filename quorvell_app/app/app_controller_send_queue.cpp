// The no-device send queue: payloads parked per peer while the peer has no
// known device, kept in the store across restarts and encrypted for the
// peer's devices once a lookup finds any. One delivery runs per peer at a
// time, so a send and a retry pass that overlap cannot both send an entry.

#include "app/app_controller.h"
#include "app/app_util_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "messaging/command_text.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"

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

QCoro::Task<void> AppController::_queuePendingNoDeviceEntry(PendingNoDeviceEntry entry, QString peerProfileId)
{
    QPointer<AppController> self(this);
    const QString peer = peerProfileId.trimmed();
    const QString own = _identity.profileId.value_or(QString()).trimmed();
    if (!own.isEmpty() && peer == own) {
        _ctx.diag().event(QStringLiteral("send"), QStringLiteral("self_no_device_queue_skipped"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
        co_return;
    }
    if (_db) {
        AppDb* db = _db.get();
        const PendingNoDeviceEntry row = entry;
        std::function<QCoro::Task<void>()> write = [db, row, peer]() -> QCoro::Task<void> {
            co_await db->queues().pendingNoDeviceSendUpsert(
                row.createdAtMs, row.localEventId, row.payload, peer, row.transportMetaJson);
        };
        co_await _retryDbBusy<void>(std::move(write));
        if (!self) {
            co_return;
        }
    }
    std::vector<PendingNoDeviceEntry>& list = _outgoing.noDeviceQueue[peer];
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const PendingNoDeviceEntry& e) { return e.localEventId == entry.localEventId; }),
        list.end());
    list.push_back(std::move(entry));
    sortEntries(list);
    _send.pendingNoDeviceWaiting = true;
}

QCoro::Task<void> AppController::_dropPendingNoDeviceEntry(QString localEventId, QString peerProfileId)
{
    QPointer<AppController> self(this);
    if (_db) {
        AppDb* db = _db.get();
        std::function<QCoro::Task<void>()> erase = [db, localEventId]() -> QCoro::Task<void> {
            co_await db->queues().pendingNoDeviceSendDelete(localEventId);
        };
        co_await _retryDbBusy<void>(std::move(erase));
        if (!self) {
            co_return;
        }
    }
    const auto it = _outgoing.noDeviceQueue.find(peerProfileId);
    if (it != _outgoing.noDeviceQueue.end()) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                       [&](const PendingNoDeviceEntry& e) { return e.localEventId == localEventId; }),
            list.end());
        if (list.empty()) {
            _outgoing.noDeviceQueue.erase(it);
            _send.pendingNoDeviceRetryAtMs.remove(peerProfileId);
            _send.pendingNoDeviceAttempts.remove(peerProfileId);
        }
    }
    _send.pendingNoDeviceWaiting = !_outgoing.noDeviceQueue.empty();
}

QCoro::Task<void> AppController::_failPendingNoDeviceEntry(QString localEventId, QString peerProfileId, QString reason)
{
    QPointer<AppController> self(this);
    try {
        co_await _db->deliveryState().updateEventLocalState(localEventId, QStringLiteral("failed"), reason);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    co_await _dropPendingNoDeviceEntry(localEventId, peerProfileId);
}

void AppController::_removePendingNoDeviceEntryFromMemory(const QString& localEventId)
{
    for (auto it = _outgoing.noDeviceQueue.begin(); it != _outgoing.noDeviceQueue.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                       [&](const PendingNoDeviceEntry& e) { return e.localEventId == localEventId; }),
            list.end());
        if (list.empty()) {
            _send.pendingNoDeviceRetryAtMs.remove(it->first);
            _send.pendingNoDeviceAttempts.remove(it->first);
            it = _outgoing.noDeviceQueue.erase(it);
        } else {
            ++it;
        }
    }
    _send.pendingNoDeviceWaiting = !_outgoing.noDeviceQueue.empty();
}

QCoro::Task<void> AppController::_flushPendingNoDeviceEntries(
    int64_t nowMs, QString peerProfileId, QStringList deviceIds)
{
    const auto it = _outgoing.noDeviceQueue.find(peerProfileId);
    if (it == _outgoing.noDeviceQueue.end() || it->second.empty()) {
        co_return;
    }
    // Deliveries for one peer run one after another: the second sees what
    // the first dropped and cannot send the same entry again.
    QPointer<AppController> self(this);
    std::function<QCoro::Task<void>()> pass = [self, nowMs, peerProfileId, deviceIds]() -> QCoro::Task<void> {
        if (self) {
            co_await self->_flushPendingNoDeviceEntriesLocked(nowMs, peerProfileId, deviceIds);
        }
    };
    co_await _outgoing.noDeviceFlushChains.run<void>(peerProfileId, std::move(pass));
}

QCoro::Task<void> AppController::_flushPendingNoDeviceEntriesLocked(
    int64_t nowMs, QString peerProfileId, QStringList deviceIds)
{
    QPointer<AppController> self(this);
    const auto found = _outgoing.noDeviceQueue.find(peerProfileId);
    if (found == _outgoing.noDeviceQueue.end() || found->second.empty()) {
        co_return;
    }
    const QString ownDevice = _identity.deviceId.value_or(QString()).trimmed();
    QStringList targets;
    for (const QString& raw : deviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && id != ownDevice && !targets.contains(id)) {
            targets << id;
        }
    }
    if (targets.isEmpty() || !_db) {
        co_return;
    }
    const QStringList blocked = co_await _sendGateBlockingDevices(peerProfileId, targets);
    if (!self || !_db) {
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
        AppDb* db = _db.get();
        if (nowMs - entry.createdAtMs > kParkedMaxAgeMs) {
            co_await _failPendingNoDeviceEntry(entry.localEventId, peerProfileId, QStringLiteral("ttl_expired"));
            if (!self || !_db) {
                co_return;
            }
            continue;
        }
        const int64_t existing = co_await db->outbox().outboxCountForEventRef(entry.localEventId);
        if (!self || !_db) {
            co_return;
        }
        if (existing > 0) {
            co_await _dropPendingNoDeviceEntry(entry.localEventId, peerProfileId);
            if (!self || !_db) {
                co_return;
            }
            continue;
        }
        int rows = 0;
        for (const QString& device : targets) {
            try {
                const QByteArray wire = co_await _encryptToPeerSerialized(device, peerProfileId, entry.payload);
                if (!self || !_db) {
                    co_return;
                }
                OutboxUpsert out;
                out.msgId = app_util::freshUuid();
                out.toDeviceId = device;
                out.ciphertextB64 = QString::fromLatin1(b64Encode(wire));
                out.ttlSeconds = kParkedTtlSeconds;
                out.nextRetryAtMs = nowMs;
                out.createdAtMs = nowMs;
                out.correlationId = entry.localEventId;
                out.eventIdRef = entry.localEventId;
                out.convoId = peerProfileId;
                out.transportMetaJson = entry.transportMetaJson;
                out.expiresAtMs = nowMs + kParkedTtlSeconds * 1000;
                co_await _db->outbox().outboxUpsert(out);
                ++rows;
            } catch (...) {
                if (!self) {
                    co_return;
                }
            }
            if (!self || !_db) {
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
        if (!self || !_db) {
            co_return;
        }
    }
    _raiseChange(kConversationChange, peerProfileId);
    _kickRelayOutbox();
}

QCoro::Task<void> AppController::_retryPendingNoDeviceSend()
{
    // One pass at a time: a caller arriving meanwhile waits for the running one.
    if (_outgoing.noDeviceRetryPass.valid() && !_outgoing.noDeviceRetryPass.isDone()) {
        const SharedTask<void> running = _outgoing.noDeviceRetryPass;
        co_await running;
        co_return;
    }
    _outgoing.noDeviceRetryPass = SharedTask<void>(_retryPendingNoDeviceSendPass());
    const SharedTask<void> mine = _outgoing.noDeviceRetryPass;
    co_await mine;
}

QCoro::Task<void> AppController::_retryPendingNoDeviceSendPass()
{
    QPointer<AppController> self(this);
    const QString ownDevice = _identity.deviceId.value_or(QString()).trimmed();
    if (ownDevice.isEmpty() || !_ratchetV3 || !_relay || !_db || _outgoing.noDeviceQueue.empty()) {
        co_return;
    }
    QStringList peers;
    for (const auto& [peer, list] : _outgoing.noDeviceQueue) {
        peers << peer;
    }
    for (const QString& peer : peers) {
        const int64_t now = _ctx.clock().nowMs();
        const int64_t attempts = _send.pendingNoDeviceAttempts.value(peer, 0);
        int64_t delay = kRetryBaseDelayMs;
        for (int64_t i = 0; i < attempts && delay < kRetryMaxDelayMs; ++i) {
            delay *= 2;
        }
        delay = std::min(delay, kRetryMaxDelayMs);
        const auto last = _send.pendingNoDeviceRetryAtMs.constFind(peer);
        if (last != _send.pendingNoDeviceRetryAtMs.constEnd() && now - *last < delay) {
            continue;
        }
        _send.pendingNoDeviceRetryAtMs.insert(peer, now);
        const auto it = _outgoing.noDeviceQueue.find(peer);
        if (it == _outgoing.noDeviceQueue.end() || it->second.empty()) {
            if (it != _outgoing.noDeviceQueue.end()) {
                _outgoing.noDeviceQueue.erase(it);
            }
            _send.pendingNoDeviceAttempts.remove(peer);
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
            _send.pendingNoDeviceAttempts.remove(peer);
            co_await _flushPendingNoDeviceEntries(_ctx.clock().nowMs(), peer, devices);
            if (!self) {
                co_return;
            }
        } else {
            _send.pendingNoDeviceAttempts.insert(peer, attempts + 1);
        }
    }
}

QCoro::Task<void> AppController::_loadPendingNoDeviceSendFromDb()
{
    QPointer<AppController> self(this);
    if (!_db) {
        co_return;
    }
    AppDb* db = _db.get();
    const std::vector<PendingNoDeviceSend> rows = co_await db->queues().pendingNoDeviceSendListAll();
    if (!self) {
        co_return;
    }
    _outgoing.noDeviceQueue.clear();
    _send.pendingNoDeviceRetryAtMs.clear();
    _send.pendingNoDeviceAttempts.clear();
    const QString own = _identity.profileId.value_or(QString()).trimmed();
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
            _outgoing.noDeviceQueue[peer].push_back(std::move(entry));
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
    for (auto& [peer, list] : _outgoing.noDeviceQueue) {
        sortEntries(list);
    }
    _send.pendingNoDeviceWaiting = !_outgoing.noDeviceQueue.empty();
}

QCoro::Task<void> AppController::_mirrorFlushedParkedPayloadToOwnDevices(QByteArray payload, QString peerProfileId)
{
    const QString peer = peerProfileId.trimmed();
    const QString own = _identity.profileId.value_or(QString()).trimmed();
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
