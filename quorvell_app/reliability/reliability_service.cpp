// The service's construction and stop, and the inbound path's hand-overs it
// answers.

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "core/async.h"
#include "core/runtime_context.h"
#include "inbound/inbound_handoffs.h"
#include "storage/app_db.h"
#include "storage/app_db_sessions.h"

#include <QPointer>

namespace quorvell {

namespace {

// The inbound path's reliability seam, answered by the service while it
// exists; after that, by the cautious defaults.
class ReliabilityInboundHandoff final : public InboundReliabilityHandoff {
public:
    explicit ReliabilityInboundHandoff(ReliabilityService& service)
        : _service(&service)
    {
    }

    void scheduleSessionConfirmPing(QString peerDeviceId) override
    {
        if (_service) {
            _service->_scheduleSessionConfirmPing(std::move(peerDeviceId));
        }
    }
    void scheduleSessionResetPing(QString peerDeviceId, QString cause) override
    {
        if (_service) {
            _service->_scheduleSessionResetPing(std::move(peerDeviceId), std::move(cause));
        }
    }
    void forceSessionResetPing(QString peerDeviceId, QString cause) override
    {
        if (_service) {
            _service->_forceSessionResetPing(std::move(peerDeviceId), std::move(cause));
        }
    }
    void noteRecoverySuccess(QString senderDeviceId) override
    {
        if (_service) {
            _service->_noteRecoverySuccess(std::move(senderDeviceId));
        }
    }
    void noteRecoveryFailure(QString senderDeviceId) override
    {
        if (_service) {
            _service->_noteRecoveryFailure(std::move(senderDeviceId));
        }
    }
    void startReceiptFlush() override
    {
        if (_service) {
            _service->_startReceiptFlush();
        }
    }
    void startReceiptFlushAfterInbound() override
    {
        if (_service) {
            _service->_startReceiptFlushAfterInbound();
        }
    }
    void mirrorReceiptsToOwnDevices(
        std::optional<QString> peerProfileId, QStringList payloadEventIds, QString status) override
    {
        if (_service) {
            detach(_service->_mirrorReceiptsToOwnDevices(
                       std::move(peerProfileId), std::move(payloadEventIds), std::move(status)),
                nullptr, "receipt_mirror");
        }
    }
    void handleNackUndecryptableReceipt(
        QString senderDeviceId, QString senderProfileId, std::optional<int64_t> refSe, QString refMsgId) override
    {
        if (_service) {
            detach(_service->_handleNackUndecryptableReceipt(
                       std::move(senderDeviceId), std::move(senderProfileId), refSe, std::move(refMsgId)),
                nullptr, "nack_receipt");
        }
    }
    void emitNackUndecryptable(QString messageId, QString senderDeviceId, QString ciphertextB64) override
    {
        if (_service) {
            detach(_service->_emitNackUndecryptable(
                       std::move(messageId), std::move(senderDeviceId), std::move(ciphertextB64)),
                nullptr, "nack_emit");
        }
    }
    void nackQuarantinedWireOnce(QString messageId, QString senderDeviceId) override
    {
        if (_service) {
            detach(_service->_nackQuarantinedWireOnce(std::move(messageId), std::move(senderDeviceId)), nullptr,
                "nack_quarantined");
        }
    }
    void maybeReplayQuarantinedFromSender(QString senderDeviceId) override
    {
        if (_service) {
            detach(
                _service->_maybeReplayQuarantinedFromSender(std::move(senderDeviceId)), nullptr, "quarantine_replay");
        }
    }
    QCoro::Task<bool> replayWireSuperseded(QString senderDeviceId, int64_t parkedAtMs) override
    {
        if (!_service) {
            co_return false;
        }
        QCoro::Task<bool> test = _service->_replayWireSuperseded(std::move(senderDeviceId), parkedAtMs);
        co_return co_await std::move(test);
    }

private:
    QPointer<ReliabilityService> _service;
};

} // namespace

ReliabilityService::ReliabilityService(
    RuntimeContext& ctx, ReliabilityHost& host, DeliveryService& delivery, const RolloutFlagsState& flags)
    : _ctx(ctx)
    , _host(host)
    , _delivery(delivery)
    , _flags(flags)
    , _healThrottleSaveTimer(ctx.scheduler())
    , _healDrainStartedAtMs(ctx.clock().nowMs())
{
}

ReliabilityService::~ReliabilityService() = default;

void ReliabilityService::stop()
{
    _stopped = true;
    for (auto& [device, timer] : _resetGraceTimers) {
        timer->cancel();
    }
    _resetGraceTimers.clear();
    _healThrottleSaveTimer.cancel();
}

bool ReliabilityService::_heal1On(Heal1Feature feature) const
{
    return _host.reliabilityHeal1On(feature);
}

std::shared_ptr<InboundReliabilityHandoff> ReliabilityService::inboundHandoff()
{
    return std::make_shared<ReliabilityInboundHandoff>(*this);
}

QCoro::Task<bool> ReliabilityService::_replayWireSuperseded(QString senderDeviceId, int64_t parkedAtMs)
{
    senderDeviceId = senderDeviceId.trimmed();
    AppDb* db = _host.reliabilityStore();
    if (senderDeviceId.isEmpty() || parkedAtMs <= 0 || !db) {
        co_return false;
    }
    try {
        const int64_t epoch = co_await db->sessions().sessionV3EpochFor(senderDeviceId);
        co_return epoch >= 1 && parkedAtMs < epoch;
    } catch (...) {
        co_return false;
    }
}

} // namespace quorvell
