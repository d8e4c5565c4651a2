// Control messages (commands and ready-made payload events to a person's
// devices) and the copies of own actions to the profile's other devices.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"
#include "delivery/outbox_row_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "messaging/content_commands.h"
#include "messaging/control_message.h"
#include "messaging/self_mirror_commands.h"
#include "models/e2e_payload_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_outbox.h"

#include <QPointer>

namespace quorvell {

QCoro::Task<void> DeliveryService::sendControlMessage(QString text, QString peerProfileId)
{
    co_await sendControlMessage(std::move(text), std::move(peerProfileId), ControlMessageOptions{});
}

QCoro::Task<void> DeliveryService::sendControlMessage(
    QString text, QString peerProfileId, ControlMessageOptions options)
{
    QPointer<DeliveryService> self(this);
    const QString ownDevice = _host.deliveryOwnDeviceId();
    const bool hasStore = _host.deliveryStore() != nullptr;
    const bool hasRelay = _host.deliveryRelayBound();
    const bool hasKeys = _host.deliveryKeysAvailable();
    const bool canSeal = _host.deliveryCanSeal();
    if (!hasStore || !hasRelay || ownDevice.isEmpty() || !hasKeys || !canSeal) {
        const QString sentence
            = controlSendInfraNotReadySentence(hasStore, hasRelay, !ownDevice.isEmpty(), hasKeys, canSeal);
        if (options.strict) {
            throw SendStateError(sentence);
        }
        co_return;
    }
    _host.deliveryThrowIfTransportBlocked();

    const int64_t ttl = controlMessageTtlSeconds(text, options.ttlSeconds);
    const int64_t now = _ctx.clock().nowMs();
    const E2ePayloadV1 payload = buildControlPayload(ownDevice, now, text, freshUuid(), options.overrideEvents);
    const QByteArray bytes = payload.encode();

    QStringList targets;
    if (options.targetDeviceIds) {
        targets = acceptableTargetDeviceIds(*options.targetDeviceIds, ownDevice);
    } else {
        std::exception_ptr lookupFailure;
        try {
            targets = co_await _listRecipientDevicesForSend(peerProfileId, ownDevice);
        } catch (...) {
            lookupFailure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        if (lookupFailure && !options.queueIfNoDevices) {
            std::rethrow_exception(lookupFailure);
        }
        if (targets.isEmpty()) {
            try {
                targets = co_await _listRecipientDevicesForSend(peerProfileId, ownDevice, true);
            } catch (...) {
                targets.clear();
            }
            if (!self) {
                co_return;
            }
        }
    }

    // Content a person wrote (an edit's new text) passes the same
    // unverified-device gate as a direct message.
    const QString ownProfile = _host.deliveryOwnProfileId();
    if (!targets.isEmpty() && controlTextCarriesContent(text) && peerProfileId.trimmed() != ownProfile) {
        const QStringList blocked = co_await _sendGateBlockingDevices(peerProfileId, targets);
        if (!self) {
            co_return;
        }
        if (!blocked.isEmpty()) {
            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("control_gate_refused"),
                {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                    {QStringLiteral("blocked"), static_cast<qlonglong>(blocked.size())}});
            throw SendStateError(unverifiedDevicesSentence(blocked));
        }
    }

    int rows = 0;
    int unreachable = 0;
    // The outbox rows of all targets go in one synced commit after the
    // seals; the session steps of the seals commit without their own sync
    // ahead of them in the log, so they are durable before any copy leaves.
    std::vector<OutboxUpsert> sealed;
    for (const QString& device : targets) {
        try {
            const QByteArray wire = co_await _encryptToPeerSerialized(device, peerProfileId, bytes, false, false, true);
            if (!self || !_host.deliveryStore()) {
                co_return;
            }
            OutboxUpsert out = delivery_rows::sealedOutboxRow(freshUuid(), device, wire, ttl, now, now);
            out.deliverAtMs = options.deliverAtMs;
            out.correlationId = options.correlationId;
            out.eventIdRef = options.eventIdRef;
            out.priority = options.priority.value_or(0);
            out.transportHint = options.transportHint.isEmpty() ? std::nullopt : std::optional(options.transportHint);
            out.retryBucket = options.retryBucket;
            out.transportMetaJson = options.transportMetaJson;
            sealed.push_back(std::move(out));
        } catch (const std::exception& e) {
            if (!self) {
                co_return;
            }
            if (isTemporarilyUnreachableSendError(QString::fromUtf8(e.what()))) {
                ++unreachable;
            }
        } catch (...) {
            if (!self) {
                co_return;
            }
        }
        if (!self) {
            co_return;
        }
    }
    if (!sealed.empty() && _host.deliveryStore()) {
        const int count = static_cast<int>(sealed.size());
        try {
            co_await _host.deliveryStore()->outbox().outboxUpsertMany(std::move(sealed));
            rows = count;
        } catch (...) {
            // No row written: decided below like seals that all failed.
        }
        if (!self || !_host.deliveryStore()) {
            co_return;
        }
    }

    const ControlSendOutcome outcome = decideControlSendOutcome(
        static_cast<int>(targets.size()), rows, unreachable, options.queueIfNoDevices, peerProfileId);
    if (outcome.result == ControlSendResult::sent) {
        if (!_host.deliveryTransportBlocked()) {
            if (options.forceRelayFlush) {
                co_await _host.deliveryKickOutboxAndWait(options.relayFlushTimeoutMs);
            } else {
                _host.deliveryKickOutbox();
            }
        }
        co_return;
    }
    if (outcome.result == ControlSendResult::park) {
        co_await _parkControlMessage(peerProfileId, options.eventIdRef, bytes, options.transportMetaJson, now);
        co_return;
    }
    if (options.strict) {
        throw SendStateError(outcome.sentence);
    }
}

QCoro::Task<void> DeliveryService::_parkControlMessage(
    QString peer, QString eventIdRef, QByteArray payload, std::optional<QString> transportMetaJson, int64_t createdAtMs)
{
    QPointer<DeliveryService> self(this);
    PendingNoDeviceEntry entry;
    entry.localEventId = parkedControlLocalEventId(eventIdRef.isEmpty() ? freshUuid() : eventIdRef, peer);
    entry.payload = std::move(payload);
    entry.transportMetaJson = std::move(transportMetaJson);
    entry.createdAtMs = createdAtMs;
    co_await _queuePendingNoDeviceEntry(std::move(entry), peer);
    if (self) {
        _host.deliveryConversationChanged(peer);
    }
}

// ---- Own-device mirrors ----

QCoro::Task<QStringList> DeliveryService::_ownDeviceMirrorTargets()
{
    const QString profile = _host.deliveryOwnProfileId();
    const QString device = _host.deliveryOwnDeviceId();
    if (profile.isEmpty() || profile.startsWith(QStringLiteral("LOCAL-")) || device.isEmpty()) {
        co_return QStringList();
    }
    try {
        co_return co_await _listRecipientDevicesForSend(profile, device);
    } catch (...) {
        co_return QStringList();
    }
}

QCoro::Task<int> DeliveryService::_sendToOwnDevices(QString text, ControlMessageOptions options)
{
    QPointer<DeliveryService> self(this);
    const QStringList targets = co_await _ownDeviceMirrorTargets();
    if (!self || targets.isEmpty()) {
        co_return 0;
    }
    options.targetDeviceIds = targets;
    co_await sendControlMessage(text, _host.deliveryOwnProfileId(), options);
    co_return static_cast<int>(targets.size());
}

QCoro::Task<int> DeliveryService::_sendSelfMirrorControl(QString text)
{
    if (_host.deliveryBackgroundRuntime()) {
        co_return 0;
    }
    co_return co_await _sendToOwnDevices(text, ControlMessageOptions{});
}

QCoro::Task<void> DeliveryService::_mirrorTextMessageToOwnDevices(QString convoId, int64_t createdAtMs,
    std::optional<int64_t> disappearSeconds, std::optional<LinkPreviewV1> linkPreview, QString text,
    QString payloadEventId, std::optional<QString> replyToPayloadEventId)
{
    const QString convo = convoId.trimmed();
    if (convo.isEmpty() || convo.startsWith(QStringLiteral("group:"))) {
        co_return;
    }
    try {
        SelfMirrorMessageFields fields;
        fields.convoId = convo;
        fields.msgEventId = payloadEventId;
        fields.text = text;
        fields.replyToPayloadEventId = replyToPayloadEventId;
        fields.createdAtMs = createdAtMs;
        fields.linkPreview = linkPreview;
        if (disappearSeconds && *disappearSeconds > 0) {
            fields.exp = disappearSeconds;
        }
        co_await _sendToOwnDevices(buildSelfMirrorMessageCommand(fields), ControlMessageOptions{});
    } catch (...) {
    }
}

QCoro::Task<void> DeliveryService::_mirrorConvoStateToOwnDevices(QString convoId, std::optional<bool> archived,
    std::optional<int64_t> autoDeleteSeconds, bool autoDeleteSet, std::optional<bool> muted,
    std::optional<bool> personal, std::optional<bool> pinned)
{
    QPointer<DeliveryService> self(this);
    const QString convo = convoId.trimmed();
    if (convo.isEmpty()) {
        co_return;
    }
    std::optional<AutoDeleteChange> autoDelete;
    if (autoDeleteSet) {
        autoDelete = AutoDeleteChange{autoDeleteSeconds};
    }
    const QString command
        = buildSelfMirrorConvoStateCommand(_ctx.clock().nowMs(), archived, autoDelete, convo, muted, personal, pinned);
    try {
        const int targets = co_await _sendSelfMirrorControl(command);
        if (self && targets > 0) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("convo_state_mirror_sent"),
                {{QStringLiteral("convo"), DiagLog::pfx(convo)}, {QStringLiteral("targets"), targets}});
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("convo_state_mirror_failed"),
                {{QStringLiteral("convo"), DiagLog::pfx(convo)}, {QStringLiteral("err"), shortErrorTag(e)}});
        }
    }
}

QCoro::Task<void> DeliveryService::_mirrorFolderToOwnDevices(
    QString folderId, QStringList convoIds, bool deleted, std::optional<QString> emoji, QString name, int64_t position)
{
    QPointer<DeliveryService> self(this);
    const QString folder = folderId.trimmed();
    if (folder.isEmpty()) {
        co_return;
    }
    const QString command
        = buildSelfMirrorFolderCommand(_ctx.clock().nowMs(), convoIds, deleted, emoji, folder, name, position);
    try {
        const int targets = co_await _sendSelfMirrorControl(command);
        if (self && targets > 0) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("folder_mirror_sent"),
                {{QStringLiteral("folder"), DiagLog::pfx(folder)}, {QStringLiteral("deleted"), deleted},
                    {QStringLiteral("members"), static_cast<qlonglong>(convoIds.size())},
                    {QStringLiteral("targets"), targets}});
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("folder_mirror_failed"),
                {{QStringLiteral("folder"), DiagLog::pfx(folder)}, {QStringLiteral("err"), shortErrorTag(e)}});
        }
    }
}

QCoro::Task<void> DeliveryService::_mirrorMessageEditToOwnDevices(
    QString convoId, int64_t editedAtMs, std::vector<Json> mentions, QString payloadEventId, QString text)
{
    const QString convo = convoId.trimmed();
    if (convo.isEmpty()) {
        co_return;
    }
    try {
        ControlMessageOptions options;
        options.ttlSeconds = kSelfMirrorTtlSeconds;
        co_await _sendToOwnDevices(buildEditMessageCommand(convo, editedAtMs, mentions, payloadEventId, text), options);
    } catch (...) {
    }
}

QCoro::Task<void> DeliveryService::_mirrorReactionToOwnDevices(std::optional<QString> actorAvatarPath,
    std::optional<QString> actorName, std::optional<QString> actorProfileId, QString convoId, int64_t createdAtMs,
    QString emoji, bool removed, QString targetPayloadEventId)
{
    const QString convo = convoId.trimmed();
    if (convo.isEmpty() || convo.startsWith(QStringLiteral("group:"))) {
        co_return;
    }
    try {
        co_await _sendToOwnDevices(
            buildSelfMirrorReactionCommand(actorAvatarPath, actorName, actorProfileId.value_or(QString()), convo,
                createdAtMs, emoji, removed, targetPayloadEventId),
            ControlMessageOptions{});
    } catch (...) {
    }
}

} // namespace quorvell
