// Quarantine replay: envelopes acknowledged without being opened get more
// chances. The whole quarantine page by page (a cursor walks a large one),
// one sender's envelopes right after one of its envelopes opened, and the
// 90 s sweep that pings senders stuck for a minute and replays everything.
// Rows that keep failing cool down to one replay an hour, are NACKed again
// at most hourly, retired once the sender's session is newer than they
// are, and pruned by age, attempts and table size.

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_resend_budget.h"
#include "storage/app_db_sessions.h"
#include "transport/relay_client.h"

#include <QPointer>

namespace quorvell {

namespace {

constexpr size_t kReplayPage = 500;
constexpr int64_t kReplayCoolingReNackMs = 3'600'000;
constexpr int64_t kLocalValuesKeepMs = 604'800'000;
constexpr int64_t kStuckSenderAgeMs = 60'000;
constexpr int64_t kSweepPingFloorMs = 299'999;
const QString kInbox = QStringLiteral("inbox");

// The store closed under a pass.
class ReplayStoreGone : public std::runtime_error {
public:
    ReplayStoreGone()
        : std::runtime_error("store closed during the quarantine replay")
    {
    }
};

} // namespace

QCoro::Task<ReliabilityService::ReplayCounts> ReliabilityService::_replayRows(
    std::vector<InboxQuarantineRow> rows, std::function<QCoro::Task<int64_t>(QString)> epochOf, bool perSender)
{
    QPointer<ReliabilityService> self(this);
    auto store = [&]() -> AppDb& {
        AppDb* db = self ? _host.reliabilityStore() : nullptr;
        if (!db) {
            throw ReplayStoreGone();
        }
        return *db;
    };
    ReplayCounts counts;
    const std::optional<int64_t> budget = _host.reliabilityReplayBudgetMs();
    const int64_t startedAt = _ctx.clock().nowMs();
    for (const InboxQuarantineRow& row : rows) {
        if (_stopped) {
            throw ReplayStoreGone();
        }
        if (budget && _ctx.clock().nowMs() - startedAt > *budget) {
            ++counts.deferred;
            continue;
        }
        counts.lastStarted = InboxQuarantineCursor{row.createdAtMs, row.msgId};
        // Every row waits on the store thread at least once, which hands the
        // event loop back to the interface between rows; no timer is needed
        // (one left pending at shutdown would never resume the pass).
        const QString msgId = row.msgId.trimmed();
        const QString sender = row.senderDeviceId.value_or(QString()).trimmed();
        if (row.attestedFromDeviceId && !row.attestedFromDeviceId->trimmed().isEmpty()) {
            AttestedSenders::of(_ctx).record(msgId, row.attestedFromDeviceId->trimmed());
        }
        if (msgId.isEmpty()) {
            continue;
        }
        if (row.ciphertextB64.isEmpty()) {
            co_await store().inbox().inboxQuarantineDelete(msgId);
            continue;
        }
        const int64_t now = _ctx.clock().nowMs();
        if (quarantineReplayTooSoonForRow(row.attempts, row.lastAttemptAtMs, now)) {
            if (!perSender) {
                ++counts.throttled;
            }
            if (sender.isEmpty()) {
                continue;
            }
            const int64_t epoch = co_await epochOf(sender);
            const StaleWire stale = staleHopelessWire(msgId, row.createdAtMs, row.attempts, epoch);
            if (stale == StaleWire::retire) {
                if (co_await store().inbox().inboxQuarantineDelete(msgId)) {
                    ++counts.retired;
                }
            } else if (stale == StaleWire::notSuperseded) {
                if (perSender) {
                    ++counts.throttled;
                }
                detach(_nackQuarantinedWireOnce(msgId, sender, kReplayCoolingReNackMs), nullptr, "nack_cooling");
            }
            continue;
        }
        bool opened = false;
        try {
            opened = co_await _host.reliabilityReplayEnvelope(msgId, row.ciphertextB64, row.createdAtMs);
        } catch (...) {
            opened = false;
        }
        if (!self) {
            throw ReplayStoreGone();
        }
        if (opened) {
            co_await store().inbox().inboxMarkSeen(msgId);
            co_await store().inbox().inboxQuarantineDelete(msgId);
            ++counts.recovered;
            continue;
        }
        co_await store().inbox().inboxQuarantineMarkAttempt(msgId, _ctx.clock().nowMs());
        if (sender.isEmpty()) {
            continue;
        }
        const int64_t epoch = co_await epochOf(sender);
        if (epoch > 0 && row.createdAtMs > 0 && row.createdAtMs < epoch && row.attempts + 1 >= 3) {
            if (co_await store().inbox().inboxQuarantineDelete(msgId)) {
                ++counts.retired;
            }
        }
    }
    co_return counts;
}

QCoro::Task<void> ReliabilityService::_replayAllQuarantine()
{
    AppDb* db = _host.reliabilityStore();
    if (_stopped || !db || _quarantineReplayAllInFlight) {
        co_return;
    }
    _quarantineReplayAllInFlight = true;
    QPointer<ReliabilityService> self(this);
    try {
        const int64_t total = co_await db->inbox().inboxQuarantineCountAll();
        if (self && total > 0) {
            co_await _replayAllQuarantinePass();
        }
    } catch (...) {
        // Ends quietly; the next pass starts over.
    }
    if (self) {
        _quarantineReplayAllInFlight = false;
    }
}

QCoro::Task<void> ReliabilityService::_replayAllQuarantinePass()
{
    QPointer<ReliabilityService> self(this);
    auto store = [&]() -> AppDb& {
        AppDb* db = self ? _host.reliabilityStore() : nullptr;
        if (!db) {
            throw ReplayStoreGone();
        }
        return *db;
    };
    const int64_t now = _ctx.clock().nowMs();
    const bool sqlFilter = _host.reliabilityClient2On(Client2Feature::quarantineSqlFilter);
    QCoro::Task<std::vector<InboxQuarantineRow>> listing = sqlFilter
        ? store().inbox().inboxQuarantineListReplayable(_quarantineReplayCursor, now)
        : store().inbox().inboxQuarantineListAll();
    std::vector<InboxQuarantineRow> page = co_await std::move(listing);
    if (page.size() > kReplayPage) {
        page.resize(kReplayPage);
    }
    auto epochs = std::make_shared<QHash<QString, int64_t>>();
    std::function<QCoro::Task<int64_t>(QString)> epochOf = [self, epochs](QString sender) -> QCoro::Task<int64_t> {
        if (epochs->contains(sender)) {
            co_return epochs->value(sender);
        }
        int64_t epoch = 0;
        AppDb* db = self ? self->_host.reliabilityStore() : nullptr;
        if (db) {
            try {
                epoch = co_await db->sessions().sessionV3EpochFor(sender);
            } catch (...) {
                epoch = 0;
            }
        }
        epochs->insert(sender, epoch);
        co_return epoch;
    };
    const size_t taken = page.size();
    const ReplayCounts counts = co_await _replayRows(std::move(page), epochOf, false);
    if (!self) {
        co_return;
    }
    int64_t retired = counts.retired;
    if (counts.retired > 0) {
        _ctx.diag().event(kInbox, QStringLiteral("quarantine_retired_superseded"),
            {{QStringLiteral("count"), static_cast<qlonglong>(counts.retired)}, {QStringLiteral("all"), true}});
    }
    if (counts.recovered > 0) {
        _ctx.diag().event(kInbox, QStringLiteral("quarantine_recovered_all"),
            {{QStringLiteral("count"), static_cast<qlonglong>(counts.recovered)}});
        _host.reliabilityConversationsChanged();
    }
    if (counts.throttled > 0) {
        _ctx.diag().event(kInbox, QStringLiteral("quarantine_replay_throttled"),
            {{QStringLiteral("skipped"), static_cast<qlonglong>(counts.throttled)}});
    }
    if (counts.deferred > 0) {
        _ctx.diag().event(kInbox, QStringLiteral("quarantine_replay_budget"),
            {{QStringLiteral("deferred"), static_cast<qlonglong>(counts.deferred)}});
    }
    if (sqlFilter) {
        if (counts.deferred > 0 || taken >= kReplayPage) {
            if (counts.lastStarted) {
                _quarantineReplayCursor = counts.lastStarted;
            }
        } else {
            _quarantineReplayCursor.reset();
        }
        const std::vector<InboxQuarantineRow> cooling
            = co_await store().inbox().inboxQuarantineListCooling(_ctx.clock().nowMs());
        for (const InboxQuarantineRow& row : cooling) {
            const QString msgId = row.msgId.trimmed();
            const QString sender = row.senderDeviceId.value_or(QString()).trimmed();
            if (msgId.isEmpty() || sender.isEmpty()) {
                continue;
            }
            const int64_t epoch = co_await epochOf(sender);
            if (!self) {
                co_return;
            }
            const StaleWire stale = staleHopelessWire(msgId, row.createdAtMs, row.attempts, epoch);
            if (stale == StaleWire::notSuperseded) {
                detach(_nackQuarantinedWireOnce(msgId, sender, kReplayCoolingReNackMs), nullptr, "nack_cooling");
            } else if (stale == StaleWire::retire && co_await store().inbox().inboxQuarantineDelete(msgId)) {
                ++retired;
            }
        }
        _ctx.diag().event(kInbox, QStringLiteral("quarantine_replay_sql"),
            {{QStringLiteral("taken"), static_cast<qlonglong>(taken)},
                {QStringLiteral("cooling"), static_cast<qlonglong>(cooling.size())},
                {QStringLiteral("cursor"), _quarantineReplayCursor.has_value()},
                {QStringLiteral("retired"), static_cast<qlonglong>(retired)}});
    }
    const int64_t pruneAt = _ctx.clock().nowMs();
    co_await store().inbox().inboxQuarantinePrune(pruneAt);
    co_await store().inbox().inboundJournalPrune(pruneAt - kLocalValuesKeepMs);
    co_await store().inbox().inboundDecryptFailurePrune(pruneAt - kLocalValuesKeepMs);
    co_await store().resendBudget().resendBudgetPrune(pruneAt - kLocalValuesKeepMs);
}

QCoro::Task<void> ReliabilityService::_maybeReplayQuarantinedFromSender(QString senderDeviceId)
{
    senderDeviceId = senderDeviceId.trimmed();
    AppDb* db = _host.reliabilityStore();
    if (_stopped || senderDeviceId.isEmpty() || !db || _quarantineReplayFromSenderInFlight.contains(senderDeviceId)) {
        co_return;
    }
    _quarantineReplayFromSenderInFlight.insert(senderDeviceId);
    QPointer<ReliabilityService> self(this);
    try {
        const int64_t count = co_await db->inbox().inboxQuarantineCountForSender(senderDeviceId);
        if (self && count > 0 && _host.reliabilityStore()) {
            AppDb& store = *_host.reliabilityStore();
            const std::vector<InboxQuarantineRow> rows
                = co_await store.inbox().inboxQuarantineListForSender(senderDeviceId);
            int64_t epoch = 0;
            try {
                epoch = co_await store.sessions().sessionV3EpochFor(senderDeviceId);
            } catch (...) {
            }
            std::function<QCoro::Task<int64_t>(QString)> epochOf
                = [epoch](QString) -> QCoro::Task<int64_t> { co_return epoch; };
            ReplayCounts counts;
            if (self) {
                counts = co_await _replayRows(rows, epochOf, true);
            }
            if (self) {
                const QString dev = DiagLog::pfx(senderDeviceId);
                if (counts.throttled > 0) {
                    _ctx.diag().event(kInbox, QStringLiteral("quarantine_replay_throttled"),
                        {{QStringLiteral("skipped"), static_cast<qlonglong>(counts.throttled)},
                            {QStringLiteral("sender_dev"), dev}});
                }
                if (counts.deferred > 0) {
                    _ctx.diag().event(kInbox, QStringLiteral("quarantine_replay_budget"),
                        {{QStringLiteral("deferred"), static_cast<qlonglong>(counts.deferred)},
                            {QStringLiteral("sender_dev"), dev}});
                }
                if (counts.recovered > 0) {
                    _ctx.diag().event(kInbox, QStringLiteral("quarantine_recovered"),
                        {{QStringLiteral("sender_dev"), dev},
                            {QStringLiteral("count"), static_cast<qlonglong>(counts.recovered)}});
                    _host.reliabilityConversationsChanged();
                }
                if (counts.retired > 0) {
                    _ctx.diag().event(kInbox, QStringLiteral("quarantine_retired_superseded"),
                        {{QStringLiteral("sender_dev"), dev},
                            {QStringLiteral("count"), static_cast<qlonglong>(counts.retired)}});
                }
                if (AppDb* current = _host.reliabilityStore()) {
                    co_await current->inbox().inboxQuarantinePrune(_ctx.clock().nowMs());
                }
            }
        }
    } catch (...) {
    }
    if (self) {
        _quarantineReplayFromSenderInFlight.remove(senderDeviceId);
    }
}

QCoro::Task<void> ReliabilityService::_runQuarantineRecoverySweep()
{
    AppDb* db = _host.reliabilityStore();
    if (_stopped || _quarantineRecoverySweepInFlight || !db) {
        co_return;
    }
    _quarantineRecoverySweepInFlight = true;
    QPointer<ReliabilityService> self(this);
    std::vector<InboxQuarantineSender> senders;
    try {
        senders = co_await db->inbox().inboxQuarantineSendersWithOldest();
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    if (senders.empty()) {
        _quarantineRecoverySweepInFlight = false;
        co_return;
    }
    bool replay = true;
    try {
        const int64_t now = _ctx.clock().nowMs();
        const bool online = _host.reliabilityRelayOnline();
        int64_t stuck = 0;
        for (const InboxQuarantineSender& s : senders) {
            const QString sender = s.senderDeviceId.trimmed();
            if (sender.isEmpty()) {
                continue;
            }
            const int64_t oldest = s.oldestMs != 0 ? s.oldestMs : now;
            if (now - oldest < kStuckSenderAgeMs) {
                continue;
            }
            if (online) {
                int64_t epoch = 0;
                try {
                    AppDb* current = _host.reliabilityStore();
                    if (current) {
                        epoch = co_await current->sessions().sessionV3EpochFor(sender);
                    }
                } catch (...) {
                }
                if (!self) {
                    co_return;
                }
                if (epoch >= 1 && epoch >= oldest) {
                    _recoveryDeclined(QStringLiteral("reset_ping"), QStringLiteral("already_healed"), sender);
                } else if (now - _resetPingSentAtMs.value(sender) > kSweepPingFloorMs) {
                    _forceSessionResetPing(sender, QStringLiteral("quarantine_stuck"));
                } else {
                    _recoveryDeclined(QStringLiteral("reset_ping"), QStringLiteral("sweep_floor"), sender);
                }
            }
            std::optional<QString> profile;
            try {
                profile = co_await _host.reliabilityResolveProfileForDevice(sender);
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
            const QString peer = profile.value_or(QString()).trimmed();
            if (!peer.isEmpty() && !peer.startsWith(QLatin1String("group:"))
                && !peer.startsWith(QLatin1String("dev:"))) {
                try {
                    co_await _host.reliabilityRefreshContactDevices(peer);
                } catch (...) {
                }
                if (!self) {
                    co_return;
                }
            }
            ++stuck;
        }
        if (stuck > 0) {
            _ctx.diag().event(kInbox, QStringLiteral("quarantine_recovery_sweep"),
                {{QStringLiteral("stuck_peers"), static_cast<qlonglong>(stuck)}});
        }
    } catch (...) {
        replay = false;
    }
    if (self && replay) {
        co_await _replayAllQuarantine();
    }
    if (self) {
        _quarantineRecoverySweepInFlight = false;
    }
}

} // namespace quorvell
