// Recipient devices for a send: a short-lived cache, the key server (with a
// cooldown after a rate limit) and the stored list, narrowed by the relay's
// knowledge of active devices; the unverified-device gate; and the contact
// steps a send relies on (peer id resolution, request acceptance, device
// refresh).

#include "app/app_controller.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "security/auth_signer.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "transport/keys_client.h"
#include "transport/relay_client.h"
#include "transport/relay_http_api.h"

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

QString textOf(const Json& entry, const char* key)
{
    const Json* v = json::member(entry, key);
    return v != nullptr && v->is_string() ? QString::fromStdString(v->get<std::string>()).trimmed() : QString();
}

} // namespace

// ---- Lookup ----

QCoro::Task<QStringList> AppController::_loadRecipientDevicesFromDb(QString peerProfileId, QString ownDeviceId)
{
    if (!_db) {
        co_return QStringList();
    }
    const DbRows rows = co_await _db->contacts().contactDevicesList(peerProfileId);
    QStringList ids;
    for (const DbRow& row : rows) {
        ids << row.text(u"device_id");
    }
    const QStringList result = acceptable(ids, ownDeviceId);
    if (!result.isEmpty()) {
        _outgoing.recipientDevicesCache.insert(peerProfileId, {result, _ctx.clock().nowMs()});
    }
    co_return result;
}

QCoro::Task<QStringList> AppController::_listRecipientDevicesForSendImpl(
    bool force, QString peerProfileId, QString ownDeviceId)
{
    QPointer<AppController> self(this);
    const int64_t now = _ctx.clock().nowMs();
    const auto cached = _outgoing.recipientDevicesCache.constFind(peerProfileId);
    const bool hasEntry = cached != _outgoing.recipientDevicesCache.constEnd();
    const QStringList entryIds = hasEntry ? acceptable(cached->deviceIds, ownDeviceId) : QStringList();
    if (!force && hasEntry && now - cached->fetchedAtMs < OutgoingState::kRecipientCacheFreshMs) {
        co_return entryIds;
    }
    if (now < _outgoing.deviceLookupCooldownUntilMs.value(peerProfileId, 0)) {
        if (hasEntry) {
            co_return entryIds;
        }
        const QStringList stored = co_await _loadRecipientDevicesFromDb(peerProfileId, ownDeviceId);
        if (!stored.isEmpty()) {
            co_return stored;
        }
        throw RecipientDevicesUnavailable(QStringLiteral("keys device lookup is in its rate-limit cooldown"));
    }
    if (!_keys) {
        if (hasEntry) {
            co_return entryIds;
        }
        co_return co_await _loadRecipientDevicesFromDb(peerProfileId, ownDeviceId);
    }
    if (!force && !_service.relayOnline && !_service.relayHttpReachable) {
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
        _outgoing.deviceLookupCooldownUntilMs.remove(peerProfileId);
        QStringList stored;
        if (_db) {
            const DbRows rows = co_await _db->contacts().contactDevicesList(peerProfileId);
            if (!self) {
                co_return QStringList();
            }
            for (const DbRow& row : rows) {
                stored << row.text(u"device_id");
            }
        }
        const QStringList result = acceptable(stored, ownDeviceId);
        _outgoing.recipientDevicesCache.insert(peerProfileId, {result, _ctx.clock().nowMs()});
        co_return result;
    }
    const bool rateLimited = isRateLimitText(failureText);
    if (rateLimited) {
        _outgoing.deviceLookupCooldownUntilMs.insert(peerProfileId, now + OutgoingState::kDeviceLookupCooldownMs);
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

QCoro::Task<QStringList> AppController::_listRecipientDevicesForSend(
    QString peerProfileId, QString ownDeviceId, bool forceRefresh)
{
    QPointer<AppController> self(this);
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
        const QString own = _identity.profileId.value_or(QString()).trimmed();
        const bool isSelf = !own.isEmpty() && own == peerProfileId.trimmed();
        const int64_t now = _ctx.clock().nowMs();
        // An empty list is asked once more from the key server: for the own
        // profile at most once per gap, for a peer whenever it was not forced.
        const bool selfRefetch = isSelf && filtered.isEmpty() && !forced
            && now - _outgoing.lastOwnProfileRefetchAtMs >= OutgoingState::kOwnProfileRefetchGapMs;
        const bool peerRefetch = !isSelf && filtered.isEmpty() && !forced;
        if (selfRefetch || peerRefetch) {
            if (selfRefetch) {
                _outgoing.lastOwnProfileRefetchAtMs = now;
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

QCoro::Task<QStringList> AppController::_applyRelayActiveDevicesFilter(QStringList deviceIds, QString peerProfileId)
{
    QPointer<AppController> self(this);
    RelayClient* relay = _relayClient();
    if (relay == nullptr || deviceIds.isEmpty()) {
        co_return deviceIds;
    }
    const int64_t now = _ctx.clock().nowMs();
    const auto it = _outgoing.activeDevicesCache.constFind(peerProfileId);
    const bool fresh
        = it != _outgoing.activeDevicesCache.constEnd() && now - it->fetchedAtMs < OutgoingState::kActiveDevicesFreshMs;
    const auto asked = _outgoing.activeDevicesAskedAtMs.constFind(peerProfileId);
    const bool askedRecently
        = asked != _outgoing.activeDevicesAskedAtMs.constEnd() && now - *asked < OutgoingState::kActiveDevicesFreshMs;
    if (!fresh && !askedRecently && (_service.relayOnline || _service.relayHttpReachable)) {
        _outgoing.activeDevicesAskedAtMs.insert(peerProfileId, now);
        std::optional<std::optional<RelayActiveDevicesSnapshot>> answer;
        try {
            answer = co_await awaitWithTimeout(
                _ctx.scheduler(), relay->httpApi().fetchActiveDevices(peerProfileId), kActiveDevicesLimitMs);
        } catch (...) {
            answer.reset();
        }
        if (!self) {
            co_return deviceIds;
        }
        if (answer && *answer) {
            const RelayActiveDevicesSnapshot& snap = **answer;
            _outgoing.activeDevicesCache.insert(
                peerProfileId, {snap.deviceIds, snap.filterApplied, snap.devices, _ctx.clock().nowMs()});
        }
    }
    const auto entry = _outgoing.activeDevicesCache.constFind(peerProfileId);
    if (entry == _outgoing.activeDevicesCache.constEnd() || !entry->filterApplied) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("active_devices_no_filter"),
            {{QStringLiteral("peer"), DiagLog::pfx(peerProfileId)},
                {QStringLiteral("why"),
                    entry == _outgoing.activeDevicesCache.constEnd() ? QStringLiteral("no_cache")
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

// ---- Contact devices ----

QCoro::Task<void> AppController::refreshContactDevices(QString profileId)
{
    // The background fetch's controller asks the key server nothing; the
    // interface's controller refreshes on its next message from the peer.
    if (_identity.backgroundInboundRuntime) {
        co_return;
    }
    QPointer<AppController> self(this);
    const QString peer = profileId.trimmed();
    if (!_keys || !_db || peer.isEmpty()) {
        throw std::runtime_error("refreshContactDevices: keys client or store not ready");
    }
    const QString own = _identity.deviceId.value_or(QString()).trimmed();
    std::function<QByteArray(int64_t, QString)> text
        = [own, peer](int64_t ts, QString nonce) { return AuthSigner::keysBundleFetchMessage(own, peer, ts, nonce); };
    const RequestSignature signature = co_await _signKeysRequest(std::move(text));
    if (!self || !_keys) {
        co_return;
    }
    std::vector<Json> entries;
    bool unknownProfile = false;
    try {
        entries = co_await _keys->fetchBundle(peer, signature);
    } catch (const KeysError& e) {
        // The key server does not know the profile: it has no device.
        if (!QString::fromUtf8(e.what()).contains(QStringLiteral(" 404"))) {
            throw;
        }
        unknownProfile = true;
    }
    if (!self || !_db) {
        co_return;
    }
    if (unknownProfile) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("bundle_profile_unknown"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
    }
    AppDb* db = _db.get();
    QStringList keep;
    for (const Json& entry : entries) {
        ContactDeviceRecord record;
        record.contactProfileId = peer;
        record.deviceId = textOf(entry, "device_id");
        record.identityKeyPubB64 = textOf(entry, "identity_key_pub_b64");
        record.signedPrekeyPubB64 = textOf(entry, "signed_prekey_pub_b64");
        record.signedPrekeySigB64 = textOf(entry, "signed_prekey_sig_b64");
        if (record.deviceId.isEmpty() || record.identityKeyPubB64.isEmpty() || record.deviceId == own) {
            continue;
        }
        try {
            co_await db->contacts().contactDeviceUpsert(record);
            co_await db->contacts().deviceProfileUpsert(record.deviceId, peer);
            keep << record.deviceId;
        } catch (const PeerIdentityKeyChanged&) {
            // A changed identity key is not taken over by a listing: the
            // stored key stays and the device keeps its old record.
            keep << record.deviceId;
            _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("device_identity_changed_kept"),
                {{QStringLiteral("peer"), DiagLog::pfx(peer)}, {QStringLiteral("dev"), DiagLog::pfx(record.deviceId)}});
        }
        if (!self) {
            co_return;
        }
    }
    co_await db->contacts().contactDevicesDeleteMissing(keep, peer);
    if (!self) {
        co_return;
    }
    const DbRows rows = co_await db->contacts().contactDevicesList(peer);
    if (!self) {
        co_return;
    }
    QStringList stored;
    for (const DbRow& row : rows) {
        stored << row.text(u"device_id");
    }
    _outgoing.recipientDevicesCache.insert(peer, {acceptable(stored, own), _ctx.clock().nowMs()});
}

// ---- The unverified-device gate ----

QCoro::Task<QStringList> AppController::_sendGateBlockingDevices(QString peerProfileId, QStringList deviceIds)
{
    if (!_db || deviceIds.isEmpty()) {
        co_return QStringList();
    }
    QPointer<AppController> self(this);
    try {
        const bool blockUnverified = _settings.blockUnverified;
        const bool everVerified = co_await _db->contacts().contactWasEverVerified(peerProfileId);
        if (!self || !_db) {
            co_return QStringList();
        }
        if (!blockUnverified && !everVerified) {
            co_return QStringList();
        }
        const DbRows rows = co_await _db->contacts().contactDevicesList(peerProfileId);
        if (!self) {
            co_return QStringList();
        }
        QHash<QString, std::pair<bool, bool>> marks; // verified, approved
        for (const DbRow& row : rows) {
            marks.insert(row.text(u"device_id").trimmed(),
                {row.optInt(u"verified_at_ms").has_value(), row.optInt(u"approved_at_ms").has_value()});
        }
        QStringList blocked;
        for (const QString& id : deviceIds) {
            const auto mark = marks.value(id.trimmed(), {false, false});
            const bool allowed = blockUnverified ? mark.first : (mark.first || mark.second);
            if (!allowed) {
                blocked << id;
            }
        }
        co_return blocked;
    } catch (...) {
        co_return QStringList();
    }
}

QCoro::Task<QStringList> AppController::_verifiedTargetsOnly(QString peerProfileId, QStringList deviceIds)
{
    const QStringList blocked = co_await _sendGateBlockingDevices(peerProfileId, deviceIds);
    if (blocked.isEmpty()) {
        co_return deviceIds;
    }
    QStringList allowed;
    for (const QString& id : deviceIds) {
        if (!blocked.contains(id)) {
            allowed << id;
        }
    }
    co_return allowed;
}

// ---- Peer ids and requests ----

QCoro::Task<std::optional<QString>> AppController::_normalizeDirectPeerProfileId(QString convoId)
{
    QString id = convoId.trimmed();
    const bool reqPrefix = id.startsWith(QStringLiteral("req:"));
    while (id.startsWith(QStringLiteral("req:"))) {
        id = id.mid(4).trimmed();
    }
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    QString out = id;
    if (_db && !id.startsWith(QStringLiteral("dev:")) && !id.startsWith(QStringLiteral("group:"))) {
        QPointer<AppController> self(this);
        try {
            const std::optional<DbRow> convo = co_await _db->conversations().convoGet(id);
            if (!self) {
                co_return std::nullopt;
            }
            const QString stored = convo ? convo->text(u"peer_profile_id").trimmed() : QString();
            if (!stored.isEmpty()) {
                out = stored;
            }
        } catch (...) {
        }
    }
    if (_db && out.startsWith(QStringLiteral("dev:"))) {
        QPointer<AppController> self(this);
        try {
            const std::optional<QString> profile = co_await _db->contacts().deviceProfileCached(out.mid(4).trimmed());
            if (!self) {
                co_return std::nullopt;
            }
            if (profile && !profile->trimmed().isEmpty()) {
                out = profile->trimmed();
            }
        } catch (...) {
        }
    }
    _ctx.diag().event(QStringLiteral("send"), QStringLiteral("normalize"),
        {{QStringLiteral("in"), DiagLog::pfx(convoId)}, {QStringLiteral("out"), DiagLog::pfx(out)},
            {QStringLiteral("is_req_prefix"), reqPrefix}});
    co_return out;
}

QCoro::Task<void> AppController::_finalizeAcceptedRequest(QString profileId)
{
    QPointer<AppController> self(this);
    if (!_db) {
        co_return;
    }
    AppDb* db = _db.get();
    co_await db->conversations().convoEnsure1to1(profileId);
    if (!self) {
        co_return;
    }
    co_await db->conversations().convoMerge(QStringLiteral("req:") + profileId, profileId);
    if (!self) {
        co_return;
    }
    if (_keys) {
        detach(refreshContactDevices(profileId), &_ctx.diag(), "accepted_request_device_refresh");
    }
}

} // namespace quorvell
