#include "inbound/inbound_handoffs.h"

namespace quorvell {

QCoro::Task<bool> InboundRoomsHandoff::applyRawRoomWire([[maybe_unused]] QString messageId,
    [[maybe_unused]] QString ciphertextB64, [[maybe_unused]] std::optional<QString> attestedSender)
{
    co_return false;
}

QCoro::Task<bool> InboundRoomsHandoff::handleRoomKeyWires([[maybe_unused]] E2ePayloadV1 payload,
    [[maybe_unused]] QString messageId, [[maybe_unused]] int64_t nowMs, [[maybe_unused]] bool senderAttested,
    [[maybe_unused]] QString senderDeviceId, [[maybe_unused]] QString senderProfileId,
    [[maybe_unused]] int roomKeyWireDepth)
{
    co_return false;
}

QCoro::Task<bool> InboundAttachmentsHandoff::handleInboundAttachmentCommands([[maybe_unused]] E2ePayloadV1 payload,
    [[maybe_unused]] QString senderDeviceId, [[maybe_unused]] QString senderProfileId)
{
    co_return false;
}

QCoro::Task<void> InboundAttachmentsHandoff::persistInboundAttachmentMetadata(
    [[maybe_unused]] E2ePayloadV1 payload, [[maybe_unused]] QString convoId)
{
    co_return;
}

void InboundAttachmentsHandoff::prefetchInboundAttachmentBlobs(E2ePayloadV1, QString)
{
}

QCoro::Task<std::optional<QString>> InboundProfilesHandoff::lookupProfileForDeviceAuthed(
    [[maybe_unused]] QString deviceId)
{
    co_return std::nullopt;
}

QCoro::Task<void> InboundProfilesHandoff::refreshProfileMeta([[maybe_unused]] QString profileId)
{
    co_return;
}

bool InboundProfilesHandoff::audienceAllows(QString, bool)
{
    return true;
}

void InboundReliabilityHandoff::startReceiptFlush()
{
}

void InboundReliabilityHandoff::startReceiptFlushAfterInbound()
{
}

void InboundReliabilityHandoff::mirrorReceiptsToOwnDevices(std::optional<QString>, QStringList, QString)
{
}

void InboundReliabilityHandoff::handleNackUndecryptableReceipt(QString, QString, std::optional<int64_t>, QString)
{
}

void InboundReliabilityHandoff::scheduleSessionConfirmPing(QString)
{
}

void InboundReliabilityHandoff::scheduleSessionResetPing(QString, QString)
{
}

void InboundReliabilityHandoff::forceSessionResetPing(QString, QString)
{
}

void InboundReliabilityHandoff::emitNackUndecryptable(QString, QString, QString)
{
}

void InboundReliabilityHandoff::nackQuarantinedWireOnce(QString, QString)
{
}

void InboundReliabilityHandoff::noteRecoverySuccess(QString)
{
}

void InboundReliabilityHandoff::noteRecoveryFailure(QString)
{
}

void InboundReliabilityHandoff::maybeReplayQuarantinedFromSender(QString)
{
}

void InboundReliabilityHandoff::refreshAfterHandshakeAuthReject(QString)
{
}

QCoro::Task<bool> InboundReliabilityHandoff::replayWireSuperseded(
    [[maybe_unused]] QString senderDeviceId, [[maybe_unused]] int64_t parkedAtMs)
{
    co_return false;
}

InboundHandoffs InboundHandoffs::withDefaults() &&
{
    if (!rooms) {
        rooms = std::make_shared<InboundRoomsHandoff>();
    }
    if (!attachments) {
        attachments = std::make_shared<InboundAttachmentsHandoff>();
    }
    if (!profiles) {
        profiles = std::make_shared<InboundProfilesHandoff>();
    }
    if (!reliability) {
        reliability = std::make_shared<InboundReliabilityHandoff>();
    }
    return std::move(*this);
}

} // namespace quorvell
