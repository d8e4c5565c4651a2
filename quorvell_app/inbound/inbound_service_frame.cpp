// The application frame every decrypted inbound payload passes: the sending
// device's capabilities and owner (looked up, or re-verified in the
// background), the peer's device list refreshed when it looks stale or a new
// device speaks, provisional conversations merged, and the journal and
// quarantine rows cleared once the payload is applied.

#include "inbound/inbound_host.h"
#include "inbound/inbound_service.h"
#include "inbound/inbound_service_p.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "delivery/delivery_service.h"
#include "messaging/inbound_frame.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_requests.h"

#include <QPointer>

namespace quorvell {

using inbound_p::kInbox;

QCoro::Task<bool> InboundService::_applyDecryptedInbound(QString ciphertextB64, bool fromQuarantineReplay,
    QString msgId, E2ePayloadV1 payload, QByteArray plaintext, bool senderAttested,
    std::optional<QString> senderDeviceId, bool pairwiseSessionEvidence, bool journalClearedOnAck)
{
    QPointer<InboundService> self(this);
    AppDb* store = _host.inboundStore();
    if (!store) {
        co_return false;
    }
    const int64_t now = _ctx.clock().nowMs();
    const QString sender = senderDeviceId.value_or(QString()).trimmed();
    const QString ownDeviceId = _host.inboundOwnDeviceId().trimmed();

    if (!sender.isEmpty() && !payload.caps.isEmpty() && sender != ownDeviceId) {
        // Every payload carries its sender's capabilities, mostly the ones
        // already stored: only a change is written. The write skips its own
        // sync: nothing outside waits on it, the envelope's synced seen mark
        // carries it to the disk, and a copy lost with a power cut comes
        // again with the envelope.
        std::optional<QString> stored;
        try {
            stored = co_await store->inbox().inboundDeviceCaps(sender);
        } catch (...) {
        }
        if (!self) {
            co_return false;
        }
        if (stored != deviceCapsText(payload.caps)) {
            std::optional<QCoro::Task<void>> caps;
            {
                const AppDb::DeferredSync deferred(store);
                caps.emplace(store->keys().deviceCapsPut(payload.caps, sender, now));
            }
            co_await std::move(*caps);
            if (!self) {
                co_return false;
            }
        }
    }

    std::optional<QString> profile;
    const QString device = senderDeviceId.value_or(QString());
    if (!device.trimmed().isEmpty()) {
        profile = co_await store->inbox().inboundDeviceProfile(device);
        if (!self) {
            co_return false;
        }
        if (profile && profile->trimmed().isEmpty()) {
            profile.reset();
        }
        const std::optional<QString> cached = profile;
        if (!_host.inboundTransportBlocked() && !_host.inboundInBackground()) {
            if (profile) {
                if (isProfileReverifyDue(now, _inbound.profileLookupAtMsByDevice.value(device))) {
                    _inbound.profileLookupAtMsByDevice[device] = now;
                    detach(
                        _reverifyDeviceProfileMappingInBackground(*profile, device), &_ctx.diag(), "reverify_device");
                }
            } else {
                _inbound.profileLookupAtMsByDevice[device] = now;
                std::optional<std::optional<QString>> answer;
                try {
                    answer = co_await awaitWithTimeout(_ctx.scheduler(),
                        _handoffs.profiles->lookupProfileForDeviceAuthed(device), kProfileLookupTimeoutMs);
                } catch (...) {
                }
                if (!self) {
                    co_return false;
                }
                if (answer && *answer && !(*answer)->trimmed().isEmpty()) {
                    profile = (*answer)->trimmed();
                }
            }
        }
        if (profile) {
            // A mapping the store already holds is not written again: one
            // synced write less per message.
            if (profile != cached) {
                co_await store->contacts().deviceProfileUpsert(device, *profile);
                if (!self) {
                    co_return false;
                }
            }
            if (*profile == _host.inboundOwnProfileId().trimmed()) {
                _host.inboundNoteOwnDevice(device.trimmed());
            } else {
                detach(_maybeRefreshPeerDevicesOnNewSenderDevice(*profile, device), &_ctx.diag(), "peer_new_device");
                _noteInboundFromPeerAndMaybeRefresh(*profile);
            }
            if (needsProvisionalMerge(device, *profile)) {
                try {
                    co_await store->conversations().convoMerge(provisionalConvoId(device), *profile);
                } catch (...) {
                }
                if (!self) {
                    co_return false;
                }
            }
        }
    }
    const bool applied = co_await _handleDecryptedInboundPayload(
        ciphertextB64, msgId, now, payload, plaintext, senderDeviceId, profile, false, 0, senderAttested);
    if (!self) {
        co_return applied;
    }
    if (applied) {
        if (!journalClearedOnAck) {
            try {
                co_await store->inbox().inboundJournalDelete(msgId);
            } catch (...) {
            }
        }
        bool quarantineDeleted = false;
        try {
            // Only an envelope that was quarantined before has a copy to drop.
            bool quarantined = true;
            try {
                const InboundLeftovers left = co_await store->inbox().inboundLeftovers(msgId);
                quarantined = left.quarantined;
            } catch (...) {
            }
            if (quarantined && self) {
                quarantineDeleted = co_await store->inbox().inboxQuarantineDelete(msgId);
            }
        } catch (...) {
        }
        if (!self) {
            co_return applied;
        }
        if (quarantineDeleted) {
            _ctx.diag().event(kInbox, QStringLiteral("quarantine_orphan_cleared"),
                {{QStringLiteral("msg"), DiagLog::pfx(msgId)}, {QStringLiteral("sender_dev"), DiagLog::pfx(sender)}});
        }
    }
    if (!fromQuarantineReplay && pairwiseSessionEvidence && !sender.isEmpty()) {
        _handoffs.reliability->noteRecoverySuccess(sender);
        _handoffs.reliability->maybeReplayQuarantinedFromSender(sender);
    }
    co_return applied;
}

void InboundService::_noteInboundFromPeerAndMaybeRefresh(const QString& peer)
{
    if (_host.inboundInBackground() || peer.isEmpty() || !SilenceRecoveryPlanner::isEligibleConvoId(peer)) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    const InboundStaleRefresh decision = decideInboundStaleRefresh(
        now, _delivery.deviceRefreshOkAtMs(peer), _inbound.deviceRefreshAtMsByPeer.value(peer));
    if (!decision.refresh) {
        return;
    }
    _inbound.deviceRefreshAtMsByPeer[peer] = now;
    _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("inbound_stale_refresh"),
        {{QStringLiteral("peer"), DiagLog::pfx(peer)},
            {QStringLiteral("last_ok_age_ms"), static_cast<qlonglong>(decision.lastOkAgeMs)}});
    _delivery.forgetRecipientDevices(peer);
    detach(_host.inboundRefreshContactDevices(peer), &_ctx.diag(), "inbound_stale_refresh");
}

QCoro::Task<void> InboundService::_maybeRefreshPeerDevicesOnNewSenderDevice(QString peer, QString device)
{
    QPointer<InboundService> self(this);
    try {
        if (_host.inboundInBackground() || !_host.inboundStore() || peer.trimmed().isEmpty()
            || device.trimmed().isEmpty() || peer.startsWith(QLatin1String("group:"))
            || peer.startsWith(QLatin1String("dev:"))) {
            co_return;
        }
        const DbRows rows = co_await _host.inboundStore()->contacts().contactDevicesList(peer);
        if (!self) {
            co_return;
        }
        QStringList stored;
        for (const DbRow& row : rows) {
            stored << row.text(u"device_id").trimmed();
        }
        const int64_t now = _ctx.clock().nowMs();
        if (!shouldRefreshOnNewSenderDevice(_host.inboundInBackground(), peer.trimmed(), device.trimmed(), stored, now,
                _inbound.deviceRefreshAtMsByPeer.value(peer))) {
            co_return;
        }
        _inbound.deviceRefreshAtMsByPeer[peer] = now;
        _delivery.forgetRecipientDevices(peer);
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("device_refresh_on_new_sender"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}, {QStringLiteral("sender_dev"), DiagLog::pfx(device)}});
        co_await _host.inboundRefreshContactDevices(peer);
    } catch (...) {
    }
}

QCoro::Task<void> InboundService::_reverifyDeviceProfileMappingInBackground(QString cachedProfile, QString device)
{
    QPointer<InboundService> self(this);
    try {
        if (_host.inboundInBackground()) {
            co_return;
        }
        const std::optional<std::optional<QString>> answer = co_await awaitWithTimeout(
            _ctx.scheduler(), _handoffs.profiles->lookupProfileForDeviceAuthed(device), kProfileReverifyTimeoutMs);
        if (!self || !_host.inboundStore() || !answer || !*answer || (*answer)->trimmed().isEmpty()) {
            co_return;
        }
        const QString fresh = (*answer)->trimmed();
        std::optional<bool> hasVerified;
        if (fresh != cachedProfile) {
            try {
                const DbRows rows = co_await _host.inboundStore()->contacts().contactDevicesList(cachedProfile);
                bool any = false;
                for (const DbRow& row : rows) {
                    any = any || row.optInt(u"verified_at_ms").has_value();
                }
                hasVerified = any;
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
        }
        const DeviceRemapAction action = decideDeviceRemap(cachedProfile, fresh, hasVerified);
        switch (action) {
        case DeviceRemapAction::none:
            co_return;
        case DeviceRemapAction::keepVerified:
            // The key server alone never moves a device whose owner has
            // verified devices: the old mapping stays.
            _ctx.diag().event(QStringLiteral("devices"), QStringLiteral("rebind_skipped_verified"),
                {{QStringLiteral("dev"), DiagLog::pfx(device)}});
            _host.inboundDevicesChanged(cachedProfile);
            co_return;
        case DeviceRemapAction::remap:
            try {
                co_await _host.inboundStore()->requests().rebindProfileId(fresh, cachedProfile);
            } catch (...) {
            }
            break;
        case DeviceRemapAction::confirm:
            break;
        }
        if (!self) {
            co_return;
        }
        co_await _host.inboundStore()->contacts().deviceProfileUpsert(device, fresh);
        if (self) {
            _host.inboundDevicesChanged(fresh);
        }
    } catch (...) {
    }
}

} // namespace quorvell
