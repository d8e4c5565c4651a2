// Recipient devices for a send: a short-lived cache, the key server (with a
// cooldown after a rate limit) and the stored list, narrowed by the relay's
// knowledge of active devices.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "transport/relay_http_records.h"

#include <QPointer>

namespace quorvell {

namespace {

constexpr int64_t kRefreshLimitMs = 3'000;
constexpr int64_t kActiveDevicesLimitMs = 2'000;

QStringList acceptable(const QStringList& ids, const QString& ownDeviceId)
{
    QStringList out;
    for (const QString& raw : ids) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && id != ownDeviceId && !out.contains(id)) {
            out << id;
        }
    }
    return out;
}

QString shortList(const QStringList& ids)
{
    QStringList out;
    for (const QString& id : ids) {
        out << DiagLog::pfx(id);
    }
    return out.join(QLatin1Char(','));
}

bool isRateLimitText(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(QStringLiteral("429")) || lower.contains(QStringLiteral("rate_limited"));
}

} // namespace

// ---- Lookup ----

void DeliveryService::forgetRecipientDevices(const QString& peerProfileId)
{
    _recipients.recipientDevicesCache.remove(peerProfileId);
}

QStringList DeliveryService::cachedRecipientDevices(const QString& peerProfileId) const
{
    return _recipients.recipientDevicesCache.value(peerProfileId).deviceIds;
}

void DeliveryService::rememberRecipientDevices(
    const QString& peerProfileId, const QStringList& deviceIds, const QString& ownDeviceId)
{
    _recipients.recipientDevicesCache.insert(peerProfileId, {acceptable(deviceIds, ownDeviceId), _ctx.clock().nowMs()});
}

int64_t DeliveryService::deviceLookupCooldownUntilMs(const QString& peerProfileId) const
{
    return _recipients.deviceLookupCooldownUntilMs.value(peerProfileId, 0);
}

QCoro::Task<QStringList> DeliveryService::_loadRecipientDevicesFromDb(QString peerProfileId, QString ownDeviceId)
{
    AppDb* db = _host.deliveryStore();
    if (!db) {
        co_return QStringList();
    }
    const DbRows rows = co_await db->contacts().contactDevicesList(peerProfileId);
    QStringList ids;
    for (const DbRow& row : rows) {
        ids << row.text(u"device_id");
    }
    const QStringList result = acceptable(ids, ownDeviceId);
    if (!result.isEmpty()) {
        _recipients.recipientDevicesCache.insert(peerProfileId, {result, _ctx.clock().nowMs()});
    }
    co_return result;
}

QCoro::Task<QStringList> DeliveryService::_listRecipientDevicesForSendImpl(
    bool force, QString peerProfileId, QString ownDeviceId)
{
    QPointer<DeliveryService> self(this);
    const int64_t now = _ctx.clock().nowMs();
    const auto cached = _recipients.recipientDevicesCache.constFind(peerProfileId);
    const bool hasEntry = cached != _recipients.recipientDevicesCache.constEnd();
    const QStringList entryIds = hasEntry ? acceptable(cached->deviceIds, ownDeviceId) : QStringList();
    if (!force && hasEntry && now - cached->fetchedAtMs < RecipientDevicesState::kRecipientCacheFreshMs) {
        co_return entryIds;
    }
    if (now < _recipients.deviceLookupCooldownUntilMs.value(peerProfileId, 0)) {
        if (hasEntry) {
            co_return entryIds;
        }
        const QStringList stored = co_await _loadRecipientDevicesFromDb(peerProfileId, ownDeviceId);
        if (!stored.isEmpty()) {
            co_return stored;
        }
        throw RecipientDevicesUnavailable(QStringLiteral("keys device lookup is in its rate-limit cooldown"));
    }
    if (!_host.deliveryKeysAvailable()) {
        if (hasEntry) {
            co_return entryIds;
        }
        co_return co_await _loadRecipientDevicesFromDb(peerProfileId, ownDeviceId);
    }
    if (!force && !_host.deliveryRelayReachable()) {
        if (hasEntry) {
            co_return entryIds;
        }
        const QStringList stored = co_await _loadRecipientDevicesFromDb(peerProfileId, ownDeviceId);
        if (!stored.isEmpty()) {
            co_return stored;
        }
    }

    std::exception_ptr failure;
    QString failureText;
    try {
        const bool finished
            = co_await awaitWithTimeout(_ctx.scheduler(), refreshContactDevices(peerProfileId), kRefreshLimitMs);
        if (!finished) {
            throw std::runtime_error("keys device refresh timeout");
        }
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failureText = QString::fromUtf8(e.what());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return QStringList();
    }
    if (!failure) {
        _recipients.deviceLookupCooldownUntilMs.remove(peerProfileId);
        QStringList stored;
        if (AppDb* db = _host.deliveryStore()) {
            const DbRows rows = co_await db->contacts().contactDevicesList(peerProfileId);
            if (!self) {
                co_return QStringList();
            }
            for (const DbRow& row : rows) {
                stored << row.text(u"device_id");
            }
        }
        const QStringList result = acceptable(stored, ownDeviceId);
        _recipients.recipientDevicesCache.insert(peerProfileId, {result, _ctx.clock().nowMs()});
        co_return result;
    }
    const bool rateLimited = isRateLimitText(failureText);
    if (rateLimited) {
        _recipients.deviceLookupCooldownUntilMs.insert(
            peerProfileId, now + RecipientDevicesState::kDeviceLookupCooldownMs);
    }
    if (hasEntry) {
        co_return entryIds;
    }
    const QStringList stored = co_await _loadRecipientDevicesFromDb(peerProfileId, ownDeviceId);
    if (!stored.isEmpty()) {
        co_return stored;
    }
    if (rateLimited) {
        throw RecipientDevicesUnavailable(QStringLiteral("keys server rate-limited the device lookup"));
    }
    std::rethrow_exception(failure);
}

QCoro::Task<QStringList> DeliveryService::_listRecipientDevicesForSend(
    QString peerProfileId, QString ownDeviceId, bool forceRefresh)
{
    QPointer<DeliveryService> self(this);
    try {
        bool forced = forceRefresh;
        const QStringList bundle = co_await _listRecipientDevicesForSendImpl(forced, peerProfileId, ownDeviceId);
        if (!self) {
            co_return QStringList();
        }
        QStringList filtered = co_await _applyRelayActiveDevicesFilter(bundle, peerProfileId);
        if (!self) {
            co_return QStringList();
        }
        int64_t bundleCount = bundle.size();
        const QString own = _host.deliveryOwnProfileId();
        const bool isSelf = !own.isEmpty() && own == peerProfileId.trimmed();
        const int64_t now = _ctx.clock().nowMs();
        // An empty list is asked once more from the key server: for the own
        // profile at most once per gap, for a peer whenever it was not forced.
        const bool selfRefetch = isSelf && filtered.isEmpty() && !forced
            && now - _recipients.lastOwnProfileRefetchAtMs >= RecipientDevicesState::kOwnProfileRefetchGapMs;
        const bool peerRefetch = !isSelf && filtered.isEmpty() && !forced;
        if (selfRefetch || peerRefetch) {
            if (selfRefetch) {
                _recipients.lastOwnProfileRefetchAtMs = now;
            }
            const QStringList again = co_await _listRecipientDevicesForSendImpl(true, peerProfileId, ownDeviceId);
            if (!self) {
                co_return QStringList();
            }
            filtered = co_await _applyRelayActiveDevicesFilter(again, peerProfileId);
            if (!self) {
                co_return QStringList();
            }
            bundleCount = again.size();
            if (selfRefetch) {
                forced = true;
                _ctx.diag().event(QStringLiteral("send"), QStringLiteral("self_fanout_refetch"),
                    {{QStringLiteral("count"), static_cast<qlonglong>(filtered.size())},
                        {QStringLiteral("bundle_count"), static_cast<qlonglong>(bundleCount)}});
            } else {
                _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_refetch_on_empty"),
                    {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                        {QStringLiteral("count"), static_cast<qlonglong>(filtered.size())}});
            }
        }
        _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_targets"),
            {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                {QStringLiteral("count"), static_cast<qlonglong>(filtered.size())},
                {QStringLiteral("bundle_count"), static_cast<qlonglong>(bundleCount)},
                {QStringLiteral("force_refresh"), forced}});
        co_return filtered;
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("fanout_lookup_fail"),
                {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                    {QStringLiteral("reason"), classifyShortReason(e)}});
        }
        throw;
    }
}

QCoro::Task<QStringList> DeliveryService::_applyRelayActiveDevicesFilter(QStringList deviceIds, QString peerProfileId)
{
    QPointer<DeliveryService> self(this);
    if (!_host.deliveryHasRelayClient() || deviceIds.isEmpty()) {
        co_return deviceIds;
    }
    const int64_t now = _ctx.clock().nowMs();
    const auto it = _recipients.activeDevicesCache.constFind(peerProfileId);
    const bool fresh = it != _recipients.activeDevicesCache.constEnd()
        && now - it->fetchedAtMs < RecipientDevicesState::kActiveDevicesFreshMs;
    const auto asked = _recipients.activeDevicesAskedAtMs.constFind(peerProfileId);
    const bool askedRecently = asked != _recipients.activeDevicesAskedAtMs.constEnd()
        && now - *asked < RecipientDevicesState::kActiveDevicesFreshMs;
    if (!fresh && !askedRecently && _host.deliveryRelayReachable()) {
        _recipients.activeDevicesAskedAtMs.insert(peerProfileId, now);
        std::optional<std::optional<RelayActiveDevicesSnapshot>> answer;
        try {
            answer = co_await awaitWithTimeout(
                _ctx.scheduler(), _host.deliveryFetchActiveDevices(peerProfileId), kActiveDevicesLimitMs);
        } catch (...) {
            answer.reset();
        }
        if (!self) {
            co_return deviceIds;
        }
        if (answer && *answer) {
            const RelayActiveDevicesSnapshot& snap = **answer;
            _recipients.activeDevicesCache.insert(
                peerProfileId, {snap.deviceIds, snap.filterApplied, snap.devices, _ctx.clock().nowMs()});
        }
    }
    const auto entry = _recipients.activeDevicesCache.constFind(peerProfileId);
    if (entry == _recipients.activeDevicesCache.constEnd() || !entry->filterApplied) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("active_devices_no_filter"),
            {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                {QStringLiteral("why"),
                    entry == _recipients.activeDevicesCache.constEnd() ? QStringLiteral("no_cache")
                                                                       : QStringLiteral("filter_not_applied")},
                {QStringLiteral("bundle"), shortList(deviceIds)}});
        co_return deviceIds;
    }
    QStringList kept;
    for (const QString& id : deviceIds) {
        if (entry->activeDeviceIds.contains(id)) {
            kept << id;
        }
    }
    if (kept.isEmpty()) {
        // The relay only ever narrows the list, never empties it.
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("active_devices_filter_empty"),
            {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                {QStringLiteral("bundle_count"), static_cast<qlonglong>(deviceIds.size())},
                {QStringLiteral("bundle"), shortList(deviceIds)},
                {QStringLiteral("active"), shortList(entry->activeDeviceIds)}});
        co_return deviceIds;
    }
    if (kept.size() < deviceIds.size()) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("active_devices_filter_applied"),
            {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                {QStringLiteral("bundle_count"), static_cast<qlonglong>(deviceIds.size())},
                {QStringLiteral("active_count"), static_cast<qlonglong>(kept.size())},
                {QStringLiteral("bundle"), shortList(deviceIds)},
                {QStringLiteral("active"), shortList(entry->activeDeviceIds)},
                {QStringLiteral("kept"), shortList(kept)}});
    }
    co_return kept;
}

} // namespace quorvell
