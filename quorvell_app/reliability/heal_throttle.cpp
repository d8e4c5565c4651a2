// The heal throttle (the last heal per peer, saved so a restart releases no
// burst of pings), the daily heal ledger, the gate that holds detectors
// while the inbox drains, and the time a broken device took to heal.

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int64_t kThrottleKeepMs = 86'400'000;
constexpr int64_t kThrottleSaveDelayMs = 2'000;
constexpr int64_t kStreakCap = 16;
constexpr int64_t kDrainGateMs = 20'000;

// Merges one saved member into a map, keeping the later time.
void mergeTimes(const Json& member, QHash<QString, int64_t>& into, int64_t now)
{
    if (!member.is_object()) {
        return;
    }
    for (const auto& [key, value] : member.items()) {
        const std::optional<int64_t> v = value.is_number() ? json::truncatedInt(value) : std::nullopt;
        if (!v || *v <= 0 || *v > now || now - *v > kThrottleKeepMs) {
            continue;
        }
        const QString id = QString::fromStdString(key);
        into.insert(id, std::max(*v, into.value(id)));
    }
}

Json recentTimes(const QHash<QString, int64_t>& map, int64_t now)
{
    Json out = Json::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (now - it.value() <= kThrottleKeepMs) {
            out[it.key().toStdString()] = it.value();
        }
    }
    return out;
}

} // namespace

QCoro::Task<void> ReliabilityService::_loadHealThrottle()
{
    AppDb* db = _host.reliabilityStore();
    if (_healThrottleLoaded || !db) {
        co_return;
    }
    _healThrottleLoaded = true;
    QPointer<ReliabilityService> self(this);
    std::optional<QString> text;
    try {
        text = co_await db->kv().localKvGet(QString::fromLatin1(kHealThrottleKey));
    } catch (...) {
        co_return;
    }
    if (!self || !text || text->isEmpty()) {
        co_return;
    }
    const std::optional<Json> doc = parseJsonObject(text->toUtf8());
    if (!doc) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (const Json* m = json::member(*doc, "reset")) {
        mergeTimes(*m, _resetPingSentAtMs, now);
    }
    if (const Json* m = json::member(*doc, "silence")) {
        mergeTimes(*m, _silenceRecoveryAtMs, now);
    }
    if (const Json* m = json::member(*doc, "stuck")) {
        mergeTimes(*m, _stuckRecoveryAtMs, now);
    }
    if (const Json* streak = json::member(*doc, "streak"); streak && streak->is_object()) {
        for (const auto& [key, value] : streak->items()) {
            const QString id = QString::fromStdString(key);
            const std::optional<int64_t> v = value.is_number() ? json::truncatedInt(value) : std::nullopt;
            if (!v || !_resetPingSentAtMs.contains(id)) {
                continue;
            }
            _convergenceStreak.insert(
                id, std::max(std::clamp<int64_t>(*v, 0, kStreakCap), _convergenceStreak.value(id)));
        }
    }
    _ctx.diag().event(QStringLiteral("heal1"), QStringLiteral("throttle_loaded"),
        {{QStringLiteral("reset"), static_cast<qlonglong>(_resetPingSentAtMs.size())},
            {QStringLiteral("silence"), static_cast<qlonglong>(_silenceRecoveryAtMs.size())}});
}

void ReliabilityService::_healThrottleDirty()
{
    if (_stopped || !_heal1On(Heal1Feature::persistedThrottle) || _healThrottleSaveTimer.isActive()) {
        return;
    }
    QPointer<ReliabilityService> self(this);
    _healThrottleSaveTimer.startSingleShot(kThrottleSaveDelayMs, [self] {
        if (self) {
            detach(self->_saveHealThrottle(), nullptr, "heal_throttle_save");
        }
    });
}

QCoro::Task<void> ReliabilityService::_saveHealThrottle()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    Json doc = Json::object();
    doc["reset"] = recentTimes(_resetPingSentAtMs, now);
    doc["silence"] = recentTimes(_silenceRecoveryAtMs, now);
    doc["stuck"] = recentTimes(_stuckRecoveryAtMs, now);
    Json streak = Json::object();
    for (auto it = _convergenceStreak.cbegin(); it != _convergenceStreak.cend(); ++it) {
        if (it.value() > 0 && doc["reset"].contains(it.key().toStdString())) {
            streak[it.key().toStdString()] = it.value();
        }
    }
    doc["streak"] = std::move(streak);
    try {
        co_await db->kv().localKvSet(QString::fromLatin1(kHealThrottleKey), QString::fromStdString(dumpJson(doc)));
    } catch (...) {
    }
}

void ReliabilityService::_healLedgerRecord(QString kind)
{
    if (_host.reliabilityInBackground() || !_host.reliabilityStore()) {
        return;
    }
    // Each read-modify-write starts after the one before, so counts made in
    // the same turn are never lost.
    auto step = [](QPointer<ReliabilityService> self, SharedTask<void> before, QString what) -> QCoro::Task<void> {
        if (before.valid()) {
            try {
                co_await before;
            } catch (...) {
            }
        }
        AppDb* db = self ? self->_host.reliabilityStore() : nullptr;
        if (!db) {
            co_return;
        }
        try {
            if (!self->_healLedger) {
                const std::optional<QString> text = co_await db->kv().localKvGet(QString::fromLatin1(kHealLedgerKey));
                if (!self) {
                    co_return;
                }
                if (!self->_healLedger) {
                    self->_healLedger = HealLedger::decode(text);
                }
            }
            const HealLedger next = self->_healLedger->record(what, self->_ctx.clock().nowMs());
            self->_healLedger = next;
            co_await db->kv().localKvSet(QString::fromLatin1(kHealLedgerKey), next.encode());
        } catch (...) {
        }
    };
    _healLedgerWrites = SharedTask<void>(step(QPointer<ReliabilityService>(this), _healLedgerWrites, std::move(kind)));
}

QCoro::Task<HealLedger> ReliabilityService::settledHealLedger()
{
    QPointer<ReliabilityService> self(this);
    SharedTask<void> tail = _healLedgerWrites;
    if (tail.valid()) {
        try {
            co_await tail;
        } catch (...) {
        }
    }
    if (!self) {
        co_return HealLedger();
    }
    if (!_healLedger) {
        AppDb* db = _host.reliabilityStore();
        if (db) {
            try {
                const std::optional<QString> text = co_await db->kv().localKvGet(QString::fromLatin1(kHealLedgerKey));
                co_return HealLedger::decode(text);
            } catch (...) {
            }
        }
        co_return HealLedger();
    }
    const HealLedger copy = *_healLedger;
    co_return copy;
}

void ReliabilityService::_noteRecoveryFailure(QString senderDeviceId)
{
    senderDeviceId = senderDeviceId.trimmed();
    if (!senderDeviceId.isEmpty() && !_recoveryFailingSinceMs.contains(senderDeviceId)) {
        _recoveryFailingSinceMs.insert(senderDeviceId, _ctx.clock().nowMs());
    }
}

void ReliabilityService::_noteRecoverySuccess(QString senderDeviceId)
{
    senderDeviceId = senderDeviceId.trimmed();
    if (senderDeviceId.isEmpty()) {
        return;
    }
    // A device that decrypts again needs no reset ping of ours.
    _cancelGraceTimer(senderDeviceId);
    const auto it = _recoveryFailingSinceMs.constFind(senderDeviceId);
    if (it == _recoveryFailingSinceMs.cend()) {
        return;
    }
    const int64_t took = _ctx.clock().nowMs() - it.value();
    _recoveryFailingSinceMs.erase(it);
    _ctx.diag().event(QStringLiteral("recovery"), QStringLiteral("healed"),
        {{QStringLiteral("dev"), DiagLog::pfx(senderDeviceId)},
            {QStringLiteral("took_ms"), static_cast<qlonglong>(took)}});
}

void ReliabilityService::_healGateMarkDrained()
{
    _healDrainedAtMs = _ctx.clock().nowMs();
}

void ReliabilityService::_healGateMarkDrainStarted()
{
    _healDrainStartedAtMs = _ctx.clock().nowMs();
}

bool ReliabilityService::_healDetectorsHeld(const QString& where)
{
    const int64_t now = _ctx.clock().nowMs();
    if (!_heal1On(Heal1Feature::resumeDrainGate) || _healDrainedAtMs >= _healDrainStartedAtMs
        || now - _healDrainStartedAtMs >= kDrainGateMs) {
        return false;
    }
    _healLedgerRecord(QStringLiteral("declined.resume_drain_gate"));
    _ctx.diag().event(QStringLiteral("heal1"), QStringLiteral("detector_held"),
        {{QStringLiteral("where"), where},
            {QStringLiteral("waited_ms"), static_cast<qlonglong>(now - _healDrainStartedAtMs)}});
    return true;
}

} // namespace quorvell
