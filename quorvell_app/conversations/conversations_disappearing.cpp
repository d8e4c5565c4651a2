// Disappearing messages: the sweep that deletes expired events and the one
// wake that runs it again at the next expiry.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_events.h"

#include <QPointer>
#include <QSet>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int kSweepBatches = 20;
constexpr int kSweepBatchRows = 500;
constexpr int64_t kWakeFloorMs = 1'000;
constexpr int64_t kWakeCapMs = 300'000;
constexpr int64_t kDisappearedKeptMs = 7'776'000'000;

QCoro::Task<void> sweepFromWake(QPointer<ConversationsService> service)
{
    if (service) {
        co_await service->runDisappearingSweep();
    }
}

} // namespace

void ConversationsService::_kickDisappearingSweep()
{
    if (!_store()) {
        return;
    }
    detach(_armDisappearWake(), &_ctx.diag(), "disappearing_kick");
}

QCoro::Task<void> ConversationsService::_armDisappearWake()
{
    AppDb* store = _store();
    if (!store) {
        co_return;
    }
    QPointer<ConversationsService> self(this);
    std::optional<int64_t> next;
    try {
        next = co_await store->events().nextDisappearingExpiryMs();
    } catch (...) {
        // A failed read leaves any pending wake as it is.
        co_return;
    }
    if (!self) {
        co_return;
    }
    _disappearWake.cancel();
    if (!next) {
        co_return;
    }
    int64_t delay = std::clamp<int64_t>(*next - _ctx.clock().nowMs(), kWakeFloorMs, kWakeCapMs);
    if (_heldSweepDelayMs > 0) {
        delay = std::max(delay, _heldSweepDelayMs);
    }
    _disappearWakeDelayMs = delay;
    _disappearWake.startSingleShot(delay, [this] {
        _disappearWake.cancel();
        detach(sweepFromWake(QPointer<ConversationsService>(this)), &_ctx.diag(), "disappearing_sweep");
    });
}

QCoro::Task<int> ConversationsService::runDisappearingSweep()
{
    AppDb* store = _store();
    if (!store || !_crypto() || _disappearSweepRunning) {
        co_return 0;
    }
    QPointer<ConversationsService> self(this);
    _disappearSweepRunning = true;
    const int64_t now = _ctx.clock().nowMs();
    int count = 0;
    QSet<QString> touched;
    try {
        if (!_host.conversationsDisappearExpireEnabled()) {
            const DbRows expired = co_await store->events().listExpiredEvents(1, now);
            if (!self) {
                co_return count;
            }
            if (!expired.empty()) {
                _ctx.diag().event(QStringLiteral("disappearing"), QStringLiteral("sweep_held_by_flag"),
                    {{QStringLiteral("next_ms"),
                        QVariant::fromValue<qint64>(expired.front().integer(u"expires_at_ms"))}});
                // Doubles up to the wake's cap while the hold lasts.
                _heldSweepDelayMs = std::min(kWakeCapMs, std::max(kWakeFloorMs, _heldSweepDelayMs * 2));
            }
        } else {
            _heldSweepDelayMs = 0;
            for (int batch = 0; batch < kSweepBatches; ++batch) {
                const DbRows rows = co_await store->events().listExpiredEvents(kSweepBatchRows, now);
                if (!self) {
                    co_return count;
                }
                if (rows.empty()) {
                    break;
                }
                QStringList ids;
                std::vector<DisappearedPayload> payloads;
                for (const DbRow& row : rows) {
                    const QString id = row.text(u"event_id").trimmed();
                    if (id.isEmpty()) {
                        continue;
                    }
                    ids.push_back(id);
                    const QString convo = row.text(u"convo_id").trimmed();
                    touched.insert(convo);
                    const QString payloadId = row.text(u"payload_event_id").trimmed();
                    if (!payloadId.isEmpty()) {
                        payloads.push_back({convo, payloadId});
                    }
                }
                if (ids.isEmpty()) {
                    break;
                }
                co_await store->events().recordDisappearedPayloads(std::move(payloads), now);
                if (!self) {
                    co_return count;
                }
                co_await store->events().deleteEventsByIds(ids);
                if (!self) {
                    co_return count;
                }
                count += static_cast<int>(ids.size());
                if (rows.size() < static_cast<size_t>(kSweepBatchRows)) {
                    break;
                }
            }
            co_await store->events().pruneDisappearedPayloads(now - kDisappearedKeptMs);
            if (!self) {
                co_return count;
            }
            if (count > 0) {
                _ctx.diag().event(QStringLiteral("disappearing"), QStringLiteral("expired_deleted"),
                    {{QStringLiteral("count"), count}});
                for (const QString& convo : touched) {
                    _raiseChange(kConversationChange, convo);
                }
                _raiseChange(kConversationsChange);
            }
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("disappearing"), QStringLiteral("sweep_failed"),
                {{QStringLiteral("error"), QString::fromUtf8(e.what())}});
        }
    }
    if (self) {
        _disappearSweepRunning = false;
        _kickDisappearingSweep();
    }
    co_return count;
}

} // namespace quorvell
