// Session reset and confirm pings: an empty payload sealed in a fresh
// signed-prekey handshake rebuilds a broken pairwise session; the peer
// answers with the same empty payload under the new session. Debounced per
// device, with a short grace for the device whose id sorts last, and a retry
// queue for devices whose owner is not known yet.

#include "reliability/reliability_service.h"

#include "reliability/reliability_host.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "models/e2e_payload_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_sessions.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int64_t kResetDebounceMs = 30'000;
constexpr int64_t kPingTtlSeconds = 3'600;
const QString kInboxArea = QStringLiteral("inbox");
const QString kHealMeta = QStringLiteral("{\"kind\":\"session_heal_v1\"}");

QString errorHead(const std::exception& e)
{
    return QString::fromUtf8(e.what()).left(80);
}

QStringList parseDeviceList(const std::optional<QString>& text)
{
    QStringList out;
    if (!text) {
        return out;
    }
    const std::optional<Json> doc = parseJson(text->toUtf8());
    if (!doc || !doc->is_array()) {
        return out;
    }
    for (const Json& item : *doc) {
        if (item.is_string()) {
            const QString id = QString::fromStdString(item.get<std::string>()).trimmed();
            if (!id.isEmpty() && !out.contains(id)) {
                out << id;
            }
        }
    }
    return out;
}

QString encodeDeviceList(const QStringList& devices)
{
    Json list = Json::array();
    for (const QString& id : devices) {
        list.push_back(id.toStdString());
    }
    return QString::fromStdString(dumpJson(list));
}

} // namespace

void ReliabilityService::_recoveryDeclined(const QString& path, const QString& reason, const QString& deviceId)
{
    DiagFields fields{{QStringLiteral("path"), path}, {QStringLiteral("reason"), reason}};
    if (!deviceId.isEmpty()) {
        fields.emplace_back(QStringLiteral("dev"), DiagLog::pfx(deviceId));
    }
    _ctx.diag().event(QStringLiteral("recovery"), QStringLiteral("declined"), fields);
}

bool ReliabilityService::_healTargetLooksUnreachable(const QString& deviceId) const
{
    return healTargetLooksUnreachableIn(deviceId, _host.reliabilityDeviceLiveness(), _ctx.clock().nowMs());
}

void ReliabilityService::_cancelGraceTimer(const QString& deviceId)
{
    auto it = _resetGraceTimers.find(deviceId);
    if (it != _resetGraceTimers.end()) {
        it->second->cancel();
        _resetGraceTimers.erase(it);
    }
}

void ReliabilityService::_scheduleSessionResetPing(QString deviceId, QString cause)
{
    deviceId = deviceId.trimmed();
    if (_stopped || _host.reliabilityInBackground() || deviceId.isEmpty()) {
        return;
    }
    if (_healTargetLooksUnreachable(deviceId)) {
        _recoveryDeclined(QStringLiteral("reset_ping"), QStringLiteral("unreachable:") + cause, deviceId);
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _resetPingSentAtMs.value(deviceId) < kResetDebounceMs) {
        _recoveryDeclined(QStringLiteral("reset_ping"), QStringLiteral("debounce:") + cause, deviceId);
        return;
    }
    _resetPingSentAtMs.insert(deviceId, now);
    const int64_t grace = resetPingInitiatorGraceMs(_host.reliabilityOwnDeviceId().trimmed(), deviceId);
    if (grace < 1) {
        _dispatchSessionResetPing(deviceId, cause);
        return;
    }
    if (_resetGraceTimers.count(deviceId) > 0) {
        return;
    }
    auto timer = std::make_unique<ControllerTimer>(_ctx.scheduler());
    QPointer<ReliabilityService> self(this);
    timer->startSingleShot(grace, [self, deviceId] {
        if (!self) {
            return;
        }
        // The timer object is destroyed on a later turn, not inside its own
        // callback.
        auto it = self->_resetGraceTimers.find(deviceId);
        if (it != self->_resetGraceTimers.end()) {
            std::shared_ptr<ControllerTimer> spent(std::move(it->second));
            self->_resetGraceTimers.erase(it);
            self->_ctx.scheduler().post([spent] {});
        }
        self->_dispatchSessionResetPing(deviceId, QStringLiteral("grace_expired"));
    });
    _resetGraceTimers.emplace(deviceId, std::move(timer));
}

void ReliabilityService::_forceSessionResetPing(QString deviceId, QString cause)
{
    deviceId = deviceId.trimmed();
    if (_stopped || _host.reliabilityInBackground() || deviceId.isEmpty()) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (_heal1On(Heal1Feature::forceResetLeader)) {
        if (cause == u"peer_silent") {
            _scheduleSessionResetPing(deviceId, cause);
            return;
        }
        const int64_t since = now - _resetPingSentAtMs.value(deviceId);
        if (since >= 0 && since < kResetDebounceMs) {
            _recoveryDeclined(QStringLiteral("reset_ping"), QStringLiteral("force_debounce:") + cause, deviceId);
            _healLedgerRecord(QStringLiteral("declined.force_debounce"));
            return;
        }
    }
    _cancelGraceTimer(deviceId);
    _resetPingSentAtMs.insert(deviceId, now);
    _dispatchSessionResetPing(deviceId, cause);
}

void ReliabilityService::_dispatchSessionResetPing(QString deviceId, QString cause)
{
    deviceId = deviceId.trimmed();
    if (deviceId.isEmpty()) {
        return;
    }
    _healThrottleDirty();
    if (deviceId == _host.reliabilityOwnDeviceId().trimmed()) {
        _ctx.diag().event(kInboxArea, QStringLiteral("reset_ping_self_skipped"),
            {{QStringLiteral("peer_dev"), DiagLog::pfx(deviceId)}, {QStringLiteral("cause"), cause}});
        return;
    }
    detach(_sendSessionResetPingNow(deviceId, cause), nullptr, "reset_ping");
}

QCoro::Task<QString> ReliabilityService::_writePing(
    QString deviceId, QString profileId, QByteArray wire, QString correlationPrefix)
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        throw std::runtime_error("store closed");
    }
    const int64_t now = _ctx.clock().nowMs();
    OutboxUpsert row;
    row.msgId = freshUuid();
    row.toDeviceId = deviceId;
    row.ciphertextB64 = QString::fromLatin1(b64Encode(wire));
    row.ttlSeconds = kPingTtlSeconds;
    row.nextRetryAtMs = now;
    row.createdAtMs = now;
    row.correlationId = correlationPrefix + deviceId;
    row.convoId = profileId;
    row.transportMetaJson = kHealMeta;
    row.expiresAtMs = now + kPingTtlSeconds * 1000;
    const QString msgId = row.msgId;
    co_await db->outbox().outboxUpsert(std::move(row));
    co_return msgId;
}

QCoro::Task<void> ReliabilityService::_sendSessionResetPingNow(QString deviceId, QString cause)
{
    if (!_host.reliabilityStore() || _host.reliabilityOwnDeviceId().trimmed().isEmpty() || !_host.reliabilityCanSeal()
        || !_host.reliabilityHasRelayClient()) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    try {
        const std::optional<QString> profile = co_await _host.reliabilityResolveProfileForDevice(deviceId);
        if (!self) {
            co_return;
        }
        if (!profile || profile->trimmed().isEmpty()) {
            _enqueueSessionResetRetry(deviceId);
            _ctx.diag().event(kInboxArea, QStringLiteral("reset_ping_deferred"),
                {{QStringLiteral("peer_dev"), DiagLog::pfx(deviceId)},
                    {QStringLiteral("reason"), QStringLiteral("no_profile")}});
            co_return;
        }
        const QString peer = profile->trimmed();
        const QByteArray bytes
            = E2ePayloadV1(_host.reliabilityOwnDeviceId().trimmed(), _ctx.clock().nowMs(), {}, {}).encode();
        // The old session is dropped and the handshake uses the signed
        // prekey alone, so a lost one-time prekey cannot break it again.
        const QByteArray wire = co_await _delivery._encryptToPeerSerialized(deviceId, peer, bytes, true, true, true);
        if (!self) {
            co_return;
        }
        const QString msgId = co_await _writePing(deviceId, peer, wire, QStringLiteral("session-reset:"));
        if (!self) {
            co_return;
        }
        _ctx.diag().event(kInboxArea, QStringLiteral("reset_ping_enqueued"),
            {{QStringLiteral("peer_dev"), DiagLog::pfx(deviceId)}, {QStringLiteral("msg"), DiagLog::pfx(msgId)},
                {QStringLiteral("cause"), cause}});
        _sessionResetCauseCounts[cause] += 1;
        _healLedgerRecord(QStringLiteral("reset.") + cause);
        if (_sessionResetRetryQueue.removeAll(deviceId) > 0) {
            detach(_pruneSessionResetRetryPrefs(deviceId), nullptr, "reset_retry_prune");
        }
        _host.reliabilityKickOutbox();
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(kInboxArea, QStringLiteral("reset_ping_fail"),
                {{QStringLiteral("peer_dev"), DiagLog::pfx(deviceId)}, {QStringLiteral("err"), errorHead(e)}});
        }
    }
}

void ReliabilityService::_scheduleSessionConfirmPing(QString deviceId)
{
    deviceId = deviceId.trimmed();
    if (_stopped || _host.reliabilityInBackground() || deviceId.isEmpty()) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _confirmPingSentAtMs.value(deviceId) < kResetDebounceMs) {
        return;
    }
    _confirmPingSentAtMs.insert(deviceId, now);
    detach(_sendConfirmPingNow(deviceId), nullptr, "confirm_ping");
}

QCoro::Task<void> ReliabilityService::_sendConfirmPingNow(QString deviceId)
{
    AppDb* db = _host.reliabilityStore();
    if (!db || _host.reliabilityOwnDeviceId().trimmed().isEmpty() || !_host.reliabilityCanSeal()
        || !_host.reliabilityHasRelayClient()) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    try {
        const std::optional<SessionV3Row> session = co_await db->sessions().sessionV3Get(deviceId);
        if (!self || !session) {
            co_return;
        }
        const std::optional<QString> profile = co_await _host.reliabilityResolveProfileForDevice(deviceId);
        if (!self || !profile || profile->trimmed().isEmpty()) {
            co_return;
        }
        const QString peer = profile->trimmed();
        const QByteArray bytes
            = E2ePayloadV1(_host.reliabilityOwnDeviceId().trimmed(), _ctx.clock().nowMs(), {}, {}).encode();
        const QByteArray wire = co_await _delivery._encryptToPeerSerialized(deviceId, peer, bytes, false, false, true);
        if (!self) {
            co_return;
        }
        const QString msgId = co_await _writePing(deviceId, peer, wire, QStringLiteral("session-confirm:"));
        if (!self) {
            co_return;
        }
        _ctx.diag().event(kInboxArea, QStringLiteral("confirm_ping_enqueued"),
            {{QStringLiteral("peer_dev"), DiagLog::pfx(deviceId)}, {QStringLiteral("msg"), DiagLog::pfx(msgId)}});
        _host.reliabilityKickOutbox();
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(kInboxArea, QStringLiteral("confirm_ping_fail"),
                {{QStringLiteral("peer_dev"), DiagLog::pfx(deviceId)}, {QStringLiteral("err"), errorHead(e)}});
        }
    }
}

// ---- The retry queue ----

QCoro::Task<void> ReliabilityService::_storeRetryQueue(QStringList devices)
{
    // Writes of the queue run one after the other, so the last one wins.
    SharedTask<void> previous = _retryQueueWrites;
    auto step = [](QPointer<ReliabilityService> self, SharedTask<void> before, QStringList list) -> QCoro::Task<void> {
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
            if (list.isEmpty()) {
                co_await db->kv().localKvDelete(QString::fromLatin1(kSessionResetPendingKey));
            } else {
                co_await db->kv().localKvSet(QString::fromLatin1(kSessionResetPendingKey), encodeDeviceList(list));
            }
        } catch (...) {
            // The in-memory queue stays; the next change writes it again.
        }
    };
    _retryQueueWrites = SharedTask<void>(step(QPointer<ReliabilityService>(this), previous, std::move(devices)));
    co_await _retryQueueWrites;
}

void ReliabilityService::_enqueueSessionResetRetry(QString deviceId)
{
    deviceId = deviceId.trimmed();
    if (deviceId.isEmpty() || _sessionResetRetryQueue.contains(deviceId)) {
        return;
    }
    _sessionResetRetryQueue << deviceId;
    detach(_storeRetryQueue(_sessionResetRetryQueue), nullptr, "reset_retry_store");
}

QCoro::Task<void> ReliabilityService::_pruneSessionResetRetryPrefs(QString deviceId)
{
    _sessionResetRetryQueue.removeAll(deviceId);
    co_await _storeRetryQueue(_sessionResetRetryQueue);
}

void ReliabilityService::_drainSessionResetRetryQueue()
{
    if (_sessionResetRetryQueue.isEmpty()) {
        return;
    }
    const QStringList devices = _sessionResetRetryQueue;
    _ctx.diag().event(kInboxArea, QStringLiteral("reset_retry_drain"),
        {{QStringLiteral("count"), static_cast<qlonglong>(devices.size())}});
    for (const QString& device : devices) {
        _scheduleSessionResetPing(device, QStringLiteral("retry_queue"));
    }
}

QCoro::Task<void> ReliabilityService::_loadSessionResetRetryQueue()
{
    AppDb* db = _host.reliabilityStore();
    if (!db) {
        co_return;
    }
    QPointer<ReliabilityService> self(this);
    QStringList stored;
    try {
        stored = parseDeviceList(co_await db->kv().localKvGet(QString::fromLatin1(kSessionResetPendingKey)));
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    // Older versions kept the queue in the plain preferences: carry it into
    // the store, then remove it there.
    QStringList legacy;
    PreferencesStore* prefs = _host.reliabilityPreferences();
    const QString legacyKey = QString::fromLatin1(kSessionResetPendingKey);
    if (prefs != nullptr) {
        if (const std::optional<QStringList> list = prefs->getStringList(legacyKey)) {
            legacy = *list;
        }
    }
    bool added = false;
    for (const QString& raw : stored + legacy) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && !_sessionResetRetryQueue.contains(id)) {
            _sessionResetRetryQueue << id;
            added = added || !stored.contains(id);
        }
    }
    if (prefs == nullptr || !prefs->getStringList(legacyKey)) {
        co_return;
    }
    if (added) {
        co_await _storeRetryQueue(_sessionResetRetryQueue);
        if (!self) {
            co_return;
        }
    }
    // The plain copy goes only once the store holds every device of it.
    bool held = false;
    try {
        AppDb* store = _host.reliabilityStore();
        if (store) {
            const QStringList now = parseDeviceList(co_await store->kv().localKvGet(legacyKey));
            held = std::all_of(legacy.cbegin(), legacy.cend(),
                [&now](const QString& id) { return id.trimmed().isEmpty() || now.contains(id.trimmed()); });
        }
    } catch (...) {
    }
    if (self && held && _host.reliabilityPreferences() != nullptr) {
        _host.reliabilityPreferences()->remove(legacyKey);
    }
}

} // namespace quorvell
