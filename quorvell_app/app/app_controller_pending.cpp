// Steps of method families that are not in the tree yet. Each does what its
// family's best-effort contract allows without the family: nothing, and
// "nothing done" where an answer is expected. A family that lands replaces
// its functions here with its own file.

#include "app/app_controller.h"

#include "core/runtime_context.h"

namespace quorvell {

// Steps of the foreground switch owned by later families: the push-wake
// sync (notifications) and the deferred automatic downloads (attachments).
void AppController::_startPushWakeSync()
{
}

// Negative acknowledgements queued while in the background (delivery
// reliability).
QCoro::Task<void> AppController::_flushQueuedNacksV2()
{
    co_return;
}

void AppController::_releaseDeferredAutoDownloads()
{
}

// The persisted heal throttle (delivery reliability).
QCoro::Task<void> AppController::_loadHealThrottle()
{
    co_return;
}

// Delivery reliability: the receipt flush and the no-device retry are here;
// stuck sends, bundle revalidation, stuck outbox and the convergence
// backstops come with their family.
QCoro::Task<void> AppController::_runWatchdogReliabilitySteps(bool keysHealthy)
{
    QPointer<AppController> self(this);
    // Receipts at least every 30 s, whatever else triggers them.
    const int64_t now = _ctx.clock().nowMs();
    PumpState& pump = _connectivity->pumpState();
    if (!_service.transportBlocked && now - pump.lastWatchdogReceiptFlushAtMs > 29'999) {
        pump.lastWatchdogReceiptFlushAtMs = now;
        QCoro::Task<void> flush = _delivery->_flushPendingReceiptsIgnoringErrors();
        co_await std::move(flush);
        if (!self) {
            co_return;
        }
    }
    // The no-device queue is retried while the key server answers.
    if (keysHealthy && !_delivery->noDeviceQueue().empty()) {
        co_await _delivery->_retryPendingNoDeviceSend();
    }
}

} // namespace quorvell
