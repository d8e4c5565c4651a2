#include "app/inbound_handoffs.h"

namespace quorvell {

QCoro::Task<bool> InboundHandoffs::applyRawRoomWire([[maybe_unused]] QString messageId,
    [[maybe_unused]] QString ciphertextB64, [[maybe_unused]] std::optional<QString> attestedSender)
{
    co_return false;
}

QCoro::Task<bool> InboundHandoffs::handleRoomKeyWires([[maybe_unused]] E2ePayloadV1 payload,
    [[maybe_unused]] QString messageId, [[maybe_unused]] int64_t nowMs, [[maybe_unused]] bool senderAttested,
    [[maybe_unused]] QString senderDeviceId, [[maybe_unused]] QString senderProfileId,
    [[maybe_unused]] int roomKeyWireDepth)
{
    co_return false;
}

QCoro::Task<bool> InboundHandoffs::handleInboundAttachmentCommands([[maybe_unused]] E2ePayloadV1 payload,
    [[maybe_unused]] QString senderDeviceId, [[maybe_unused]] QString senderProfileId)
{
    co_return false;
}

QCoro::Task<void> InboundHandoffs::persistInboundAttachmentMetadata(
    [[maybe_unused]] E2ePayloadV1 payload, [[maybe_unused]] QString convoId)
{
    co_return;
}

void InboundHandoffs::prefetchInboundAttachmentBlobs(E2ePayloadV1, QString)
{
}

QCoro::Task<void> InboundHandoffs::maybeNotifyIncomingConvo([[maybe_unused]] QString convoId,
    [[maybe_unused]] std::optional<QString> previewText, [[maybe_unused]] QString senderDeviceId,
    [[maybe_unused]] QString senderProfileId, [[maybe_unused]] int64_t eventAtMs, [[maybe_unused]] QString messageId)
{
    co_return;
}

void InboundHandoffs::clearConversationTyping(QString)
{
}

void InboundHandoffs::kickDisappearingSweep()
{
}

QCoro::Task<std::optional<QString>> InboundHandoffs::lookupProfileForDeviceAuthed([[maybe_unused]] QString deviceId)
{
    co_return std::nullopt;
}

QCoro::Task<void> InboundHandoffs::refreshProfileMeta([[maybe_unused]] QString profileId)
{
    co_return;
}

bool InboundHandoffs::audienceAllows(QString, bool)
{
    return true;
}

void InboundHandoffs::mirrorReceiptsToOwnDevices(std::optional<QString>, QStringList, QString)
{
}

void InboundHandoffs::handleNackUndecryptableReceipt(QString, QString, std::optional<int64_t>, QString)
{
}

void InboundHandoffs::scheduleSessionConfirmPing(QString)
{
}

void InboundHandoffs::scheduleSessionResetPing(QString, QString)
{
}

void InboundHandoffs::forceSessionResetPing(QString, QString)
{
}

void InboundHandoffs::emitNackUndecryptable(QString, QString, QString)
{
}

void InboundHandoffs::nackQuarantinedWireOnce(QString, QString)
{
}

void InboundHandoffs::noteRecoverySuccess(QString)
{
}

void InboundHandoffs::noteRecoveryFailure(QString)
{
}

void InboundHandoffs::maybeReplayQuarantinedFromSender(QString)
{
}

void InboundHandoffs::refreshAfterHandshakeAuthReject(QString)
{
}

QCoro::Task<bool> InboundHandoffs::replayWireSuperseded(
    [[maybe_unused]] QString senderDeviceId, [[maybe_unused]] int64_t parkedAtMs)
{
    co_return false;
}

} // namespace quorvell
