#include "devices/history_transfer_service.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "models/e2e_payload_v1.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_rooms.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

namespace {

const QLatin1String kGroupPrefix("group:");

// A stored switch: an integer is true unless 0; anything else the default.
bool storedSwitch(const DbRow& row, QStringView column, bool fallback)
{
    const auto v = row.optInt(column);
    return v ? *v != 0 : fallback;
}

std::optional<QString> trimmedOrNone(const DbRow& row, QStringView column)
{
    auto v = row.optText(column);
    if (!v) {
        return std::nullopt;
    }
    return v->trimmed();
}

// The plaintext of a stored event: the local sealing first, then the
// stored ciphertext; none when neither opens.
std::optional<QByteArray> openStoredPayload(const DbRow& row, const CryptoProvider& cipher)
{
    for (const QStringView column : {QStringView(u"local_ciphertext_b64"), QStringView(u"ciphertext_b64")}) {
        const QString text = row.text(column).trimmed();
        if (text.isEmpty()) {
            continue;
        }
        const auto sealed = b64Decode(text, B64::standard);
        if (!sealed) {
            continue;
        }
        try {
            QByteArray plain = cipher.decrypt(*sealed);
            if (!plain.isEmpty()) {
                return plain;
            }
        } catch (...) {
        }
    }
    return std::nullopt;
}

} // namespace

HistoryTransferService::HistoryTransferService(RuntimeContext& ctx, HistoryTransferHost& host, QObject* parent)
    : QObject(parent)
    , _ctx(ctx)
    , _host(host)
{
}

HistoryTransferService::~HistoryTransferService() = default;

// ---- Requesting ----

QCoro::Task<void> HistoryTransferService::requestPeerHistory(QString requestId, std::optional<QString> convoId,
    std::optional<QString> cursor, std::optional<int64_t> sinceMs, std::optional<int64_t> ttlSeconds)
{
    QPointer<HistoryTransferService> self(this);
    const QString profileId = _host.historyProfileId().trimmed();
    const QString deviceId = _host.historyDeviceId().trimmed();
    if (profileId.isEmpty() || deviceId.isEmpty() || profileId.startsWith(QLatin1String("LOCAL-"))) {
        co_return;
    }
    QStringList targets;
    try {
        targets = co_await _host.historyListRecipientDevices(profileId, deviceId);
    } catch (...) {
        targets.clear();
    }
    if (!self || targets.isEmpty()) {
        co_return;
    }
    PeerHistoryRequest request;
    request.requestId = requestId;
    request.convoId = convoId;
    request.sinceMs = sinceMs;
    request.limit = PeerHistoryRequest::kMaxLimit;
    request.cursor = cursor;
    try {
        co_await _host.historySendControlMessage(profileId, encodePeerHistoryRequest(request), targets, ttlSeconds);
    } catch (...) {
        // The catch-up driver waits for progress instead.
    }
}

QCoro::Task<bool> HistoryTransferService::handlePeerHistoryCommand(
    QString text, QString senderDeviceId, QString senderProfileId)
{
    if (!isPeerHistoryCommand(text)) {
        co_return false;
    }
    const QString ownProfile = _host.historyProfileId().trimmed();
    const bool own = _host.historyIsOwnDevice(senderDeviceId.trimmed())
        || (!ownProfile.isEmpty() && senderProfileId.trimmed() == ownProfile);
    if (!own) {
        // History is exchanged only between the account's own devices.
        _ctx.diag().event(QStringLiteral("peer_history"), QStringLiteral("foreign_sender_ignored"),
            {{QStringLiteral("dev"), DiagLog::pfx(senderDeviceId)}});
        co_return true;
    }
    if (auto request = parsePeerHistoryRequest(text)) {
        detach(_respondToPeerHistoryRequest(std::move(*request), senderDeviceId.trimmed(), ownProfile), &_ctx.diag(),
            "peer_history_respond");
        co_return true;
    }
    if (auto chunk = parsePeerHistoryChunk(text)) {
        co_await _applyPeerHistoryChunk(std::move(*chunk));
    }
    co_return true;
}

// ---- Answering ----

void HistoryTransferService::_logHistoryFailure(const QString& name, const QString& error)
{
    _ctx.diag().event(QStringLiteral("peer_history"), name, {{QStringLiteral("err"), error}});
}

void HistoryTransferService::_gcPeerHistoryInFlight(int64_t nowMs)
{
    for (auto it = _peerHistoryInFlight.begin(); it != _peerHistoryInFlight.end();) {
        if (it.value() < nowMs - kInFlightLimitMs) {
            it = _peerHistoryInFlight.erase(it);
        } else {
            ++it;
        }
    }
}

QCoro::Task<void> HistoryTransferService::_respondToPeerHistoryRequest(
    PeerHistoryRequest request, QString senderDeviceId, QString ownProfileId)
{
    QPointer<HistoryTransferService> self(this);
    AppDb* db = _host.historyStore();
    const CryptoProvider* cipher = _host.historyContentCipher();
    if (db == nullptr || cipher == nullptr || senderDeviceId.isEmpty() || ownProfileId.isEmpty()) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    _gcPeerHistoryInFlight(now);
    const QString key = request.requestId + QLatin1Char('@') + senderDeviceId;
    if (_peerHistoryInFlight.contains(key)) {
        co_return;
    }
    _peerHistoryInFlight.insert(key, now);

    const int pageSize = std::clamp(request.limit, 1, PeerHistoryRequest::kMaxLimit);
    std::optional<int64_t> boundTime;
    std::optional<QString> boundId;
    if (const auto cursor = parsePeerHistoryCursor(request.cursor)) {
        boundTime = cursor->timeMs;
        boundId = cursor->eventId;
    } else {
        boundTime = request.untilMs;
    }
    const int64_t since = request.sinceMs.value_or(0);
    std::optional<QString> convoFilter;
    if (request.convoId && !request.convoId->isEmpty()) {
        convoFilter = request.convoId;
    }
    QSet<QString> described;
    bool done = false;
    QString answerFailure;
    try {
        for (int page = 0; page < kMaxPagesPerAnswer && !done; ++page) {
            // GCC 12 mishandles conditional temporaries in coroutines: plain
            // statements build the page's bounds.
            std::optional<int64_t> pageBound;
            std::optional<QString> pageBoundId;
            if (boundTime && *boundTime > 0) {
                pageBound = boundTime;
                pageBoundId = boundId;
            }
            const DbRows rows
                = co_await db->events().listRecentEventsForPeerSync(pageBound, pageBoundId, convoFilter, pageSize);
            if (!self) {
                co_return;
            }
            if (_stopped) {
                break;
            }
            PeerHistoryChunk chunk;
            chunk.requestId = request.requestId;
            QStringList roomsSeen;
            int64_t running = boundTime.value_or(0);
            for (const DbRow& row : rows) {
                const int64_t created = row.integer(u"created_at_ms", 0);
                if (created < 1) {
                    continue;
                }
                if (since > 0 && created < since) {
                    done = true;
                    break;
                }
                const QString eventId = row.text(u"event_id");
                const QString convoId = row.text(u"convo_id");
                const QString type = row.text(u"type");
                if (eventId.isEmpty() || convoId.isEmpty() || type.isEmpty()
                    || eventId.startsWith(QLatin1String("peersync:"))
                    || eventId.startsWith(QLatin1String("selfsync:"))) {
                    continue;
                }
                const auto plain = openStoredPayload(row, *cipher);
                if (!plain) {
                    continue;
                }
                const int64_t expires = row.integer(u"expires_at_ms", 0);
                if (expires > 0 && now >= expires) {
                    continue;
                }
                PeerHistoryChunkEvent e;
                e.eventId = eventId;
                e.convoId = convoId;
                e.type = type;
                e.senderDeviceId = row.text(u"sender_device_id").trimmed();
                if (e.senderDeviceId.isEmpty()) {
                    e.senderDeviceId = QStringLiteral("unknown");
                }
                e.createdAtMs = created;
                e.payloadB64 = QString::fromLatin1(b64Encode(*plain, B64::standard));
                e.payloadEventId = trimmedOrNone(row, u"payload_event_id");
                e.localState = trimmedOrNone(row, u"local_state");
                e.readAtMs = row.optInt(u"read_at_ms");
                e.disappearSeconds = row.optInt(u"disappear_seconds");
                e.expiresAtMs = row.optInt(u"expires_at_ms");
                chunk.events.append(std::move(e));
                if (convoId.startsWith(kGroupPrefix) && !roomsSeen.contains(convoId)) {
                    roomsSeen.append(convoId);
                }
                running = created;
            }
            if (static_cast<qsizetype>(rows.size()) < pageSize) {
                done = true;
            }
            for (const QString& room : roomsSeen) {
                if (described.contains(room)) {
                    continue;
                }
                std::optional<PeerHistoryGroupMeta> meta;
                try {
                    meta = co_await _buildPeerHistoryGroupMeta(room);
                } catch (...) {
                    meta.reset();
                }
                if (!self) {
                    co_return;
                }
                if (meta) {
                    chunk.groupMetas.append(std::move(*meta));
                    described.insert(room);
                }
            }
            int64_t lastTime = 0;
            QString lastId;
            if (!rows.empty()) {
                lastTime = rows.back().integer(u"created_at_ms", 0);
                lastId = rows.back().text(u"event_id").trimmed();
                if (lastTime > 0) {
                    running = lastTime;
                }
            }
            const bool idUsable = lastTime >= 1 && !lastId.isEmpty();
            if (!done && running > 0) {
                chunk.nextCursor = QString::number(running) + (idUsable ? QLatin1Char(':') + lastId : QString());
            }
            if (!chunk.events.isEmpty() || !done) {
                chunk.done = done;
                co_await _sendPeerHistoryChunk(chunk, ownProfileId, senderDeviceId);
            } else {
                PeerHistoryChunk closing;
                closing.requestId = request.requestId;
                closing.done = true;
                co_await _sendPeerHistoryChunk(closing, ownProfileId, senderDeviceId);
                done = true;
            }
            if (!self) {
                co_return;
            }
            boundTime = running;
            boundId.reset();
            if (idUsable) {
                boundId = lastId;
            }
        }
    } catch (const std::exception& e) {
        answerFailure = QString::fromUtf8(e.what());
    }
    if (self) {
        if (!answerFailure.isNull()) {
            _logHistoryFailure(QStringLiteral("respond_failed"),
                QStringLiteral("_respondToPeerHistoryRequest failed: ") + answerFailure);
        }
        _peerHistoryInFlight.remove(key);
    }
}

QCoro::Task<void> HistoryTransferService::_sendPeerHistoryChunk(
    PeerHistoryChunk chunk, QString ownProfileId, QString targetDeviceId)
{
    const QString text = encodePeerHistoryChunk(chunk);
    QStringList targets;
    targets.append(targetDeviceId);
    QString failure;
    try {
        co_await _host.historySendControlMessage(ownProfileId, text, targets, std::nullopt);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isNull()) {
        _logHistoryFailure(
            QStringLiteral("send_chunk_failed"), QStringLiteral("_sendPeerHistoryChunk failed: ") + failure);
    }
}

QCoro::Task<std::optional<PeerHistoryGroupMeta>> HistoryTransferService::_buildPeerHistoryGroupMeta(QString convoId)
{
    AppDb* db = _host.historyStore();
    if (db == nullptr) {
        co_return std::nullopt;
    }
    const auto convo = co_await db->conversations().convoGet(convoId);
    if (!convo) {
        co_return std::nullopt;
    }
    const auto settings = co_await db->rooms().groupSettingsGet(convoId);
    if (!settings) {
        co_return std::nullopt;
    }
    PeerHistoryGroupMeta meta;
    meta.groupId = convoId;
    meta.title = convo->text(u"title").trimmed();
    meta.ownerProfileId = settings->text(u"owner_profile_id").trimmed();
    if (meta.ownerProfileId.isEmpty()) {
        co_return std::nullopt;
    }
    const DbRows members = co_await db->rooms().groupMembershipsListForSync(convoId);
    for (const DbRow& row : members) {
        PeerHistoryGroupMember m;
        m.profileId = row.text(u"profile_id").trimmed();
        m.status = row.text(u"status").trimmed();
        if (m.profileId.isEmpty() || m.status.isEmpty()) {
            continue;
        }
        const QString role = row.text(u"role").trimmed();
        m.role = role.isEmpty() ? QStringLiteral("member") : role;
        m.tag = trimmedOrNone(row, u"tag");
        m.createdAtMs = row.optInt(u"created_at_ms");
        m.updatedAtMs = row.optInt(u"updated_at_ms");
        meta.members.append(std::move(m));
    }
    meta.description = trimmedOrNone(*settings, u"description");
    meta.pinnedMessageEventId = trimmedOrNone(*settings, u"pinned_message_event_id");
    const QString mode = settings->text(u"reactions_mode").trimmed();
    meta.reactionsMode = mode.isEmpty() ? QStringLiteral("all") : mode;
    meta.allowText = storedSwitch(*settings, u"allow_text", true);
    meta.allowMedia = storedSwitch(*settings, u"allow_media", true);
    meta.allowAddMembers = storedSwitch(*settings, u"allow_add_members", true);
    meta.allowPinMessages = storedSwitch(*settings, u"allow_pin_messages", true);
    meta.allowChangeGroupInfo = storedSwitch(*settings, u"allow_change_group_info", true);
    meta.allowChangeTag = storedSwitch(*settings, u"allow_change_tag", false);
    meta.joinApprovalRequired = storedSwitch(*settings, u"join_approval_required", false);
    meta.chatHistoryVisible = storedSwitch(*settings, u"chat_history_visible", false);
    meta.slowModeSeconds = settings->integer(u"slow_mode_seconds", 0);
    meta.membershipVersion = settings->integer(u"membership_version", 0);
    meta.stateVersion = settings->integer(u"state_version", 0);
    meta.createdAtMs = settings->optInt(u"created_at_ms");
    meta.updatedAtMs = settings->optInt(u"updated_at_ms");
    co_return meta;
}

// ---- Applying ----

QCoro::Task<void> HistoryTransferService::_applyPeerHistoryChunk(PeerHistoryChunk chunk)
{
    QPointer<HistoryTransferService> self(this);
    AppDb* db = _host.historyStore();
    const CryptoProvider* cipher = _host.historyContentCipher();
    if (db == nullptr || cipher == nullptr) {
        co_return;
    }
    for (const auto& meta : chunk.groupMetas) {
        co_await _applyPeerHistoryGroupMeta(meta);
        if (!self) {
            co_return;
        }
    }
    const auto emitProgress = [&] {
        if (!_stopped) {
            Q_EMIT peerHistoryChunks(PeerHistoryChunkProgress{chunk.requestId, chunk.done, chunk.nextCursor});
        }
    };
    if (chunk.events.isEmpty()) {
        _lastChunkAtMs = _ctx.clock().nowMs();
        _host.historyNotifyChanged();
        emitProgress();
        co_return;
    }
    const QString profileId = _host.historyProfileId().trimmed();
    int64_t count = 0;
    QSet<QString> toSettle;
    for (const auto& e : chunk.events) {
        std::optional<DbRow> existing;
        try {
            existing = co_await db->events().eventGet(e.eventId);
        } catch (...) {
            existing.reset();
        }
        if (!self) {
            co_return;
        }
        if (existing) {
            continue;
        }
        const QString payloadEventId = e.payloadEventId.value_or(QString()).trimmed();
        if (!payloadEventId.isEmpty()) {
            bool known = true;
            try {
                known = co_await db->events().eventExistsForPayload(e.convoId, payloadEventId);
            } catch (...) {
                known = true;
            }
            if (!self) {
                co_return;
            }
            if (known) {
                continue;
            }
        }
        bool cleared = false;
        try {
            cleared = co_await _host.historyDroppedByClearCutoff(e.convoId, e.createdAtMs);
        } catch (...) {
            cleared = false;
        }
        if (!self) {
            co_return;
        }
        if (cleared) {
            continue;
        }
        const auto plain = b64Decode(e.payloadB64, B64::standard);
        if (!plain) {
            continue;
        }
        QString sealedB64;
        try {
            (void)E2ePayloadV1::decode(*plain);
            sealedB64 = QString::fromLatin1(b64Encode(cipher->encrypt(*plain), B64::standard));
        } catch (...) {
            continue;
        }
        QString localState = e.localState.value_or(QString());
        if (localState.isEmpty()) {
            localState = !profileId.isEmpty() && _host.historyIsOwnDevice(e.senderDeviceId)
                ? QStringLiteral("sent")
                : QStringLiteral("received");
        }
        const bool received = localState == QLatin1String("received");
        std::optional<int64_t> readAt = e.readAtMs;
        if (!received && !readAt) {
            readAt = _ctx.clock().nowMs();
        }
        if (received && !readAt) {
            toSettle.insert(e.convoId);
        }
        try {
            if (e.convoId.startsWith(kGroupPrefix)) {
                std::optional<DbRow> convo;
                try {
                    convo = co_await db->conversations().convoGet(e.convoId);
                    if (!convo) {
                        co_await db->conversations().convoEnsureGroup(e.convoId, QString());
                    }
                } catch (...) {
                }
            } else if (!e.convoId.startsWith(QLatin1String("dev:"))) {
                co_await db->conversations().convoEnsure1to1(e.convoId);
            }
            std::optional<int64_t> expires = e.expiresAtMs;
            if (!expires && !received && e.disappearSeconds.value_or(0) > 0 && e.createdAtMs > 0) {
                expires = e.createdAtMs + *e.disappearSeconds * 1000;
            }
            EventInsert insert;
            insert.eventId = e.eventId;
            insert.convoId = e.convoId;
            insert.type = e.type;
            insert.senderDeviceId = e.senderDeviceId;
            insert.ciphertextB64 = sealedB64;
            insert.createdAtMs = e.createdAtMs;
            insert.localState = localState;
            if (!payloadEventId.isEmpty()) {
                insert.payloadEventId = payloadEventId;
            }
            insert.readAtMs = readAt;
            insert.disappearSeconds = e.disappearSeconds;
            insert.expiresAtMs = expires;
            co_await db->events().insertEvent(insert);
            if (!self) {
                co_return;
            }
            if (e.disappearSeconds) {
                _host.historyKickDisappearingSweep();
            }
            co_await db->conversations().convoTouch(e.convoId, e.createdAtMs);
            ++count;
        } catch (...) {
            // The event is skipped; the others go on.
        }
        if (!self) {
            co_return;
        }
    }
    if (!toSettle.isEmpty()) {
        co_await _desktopSettleImportedReadState(toSettle);
        if (!self) {
            co_return;
        }
    }
    _lastChunkAtMs = _ctx.clock().nowMs();
    _backfilledCount += count;
    if (count > 0) {
        _host.historyNotifyChanged();
    }
    emitProgress();
}

QCoro::Task<void> HistoryTransferService::_applyPeerHistoryGroupMeta(PeerHistoryGroupMeta meta)
{
    QPointer<HistoryTransferService> self(this);
    AppDb* db = _host.historyStore();
    const QString groupId = meta.groupId.trimmed();
    if (db == nullptr || groupId.isEmpty() || !groupId.startsWith(kGroupPrefix)) {
        co_return;
    }
    try {
        co_await db->conversations().convoEnsureGroup(groupId, meta.title);
    } catch (...) {
    }
    bool keepSettings = false;
    bool keepMembers = false;
    try {
        if (const auto local = co_await db->rooms().groupSettingsGet(groupId)) {
            const int64_t localState = local->integer(u"state_version", 0);
            const int64_t localMembers = local->integer(u"membership_version", 0);
            keepSettings = localState >= 1 && localState >= meta.stateVersion;
            keepMembers = localMembers >= 1 && localMembers >= meta.membershipVersion;
        }
    } catch (...) {
        keepSettings = false;
        keepMembers = false;
    }
    if (!self) {
        co_return;
    }
    if (!keepSettings) {
        GroupSettingsRecord r;
        r.groupId = groupId;
        r.ownerProfileId = meta.ownerProfileId;
        r.description = meta.description;
        r.pinnedMessageEventId = meta.pinnedMessageEventId;
        r.reactionsMode = meta.reactionsMode;
        r.allowText = meta.allowText;
        r.allowMedia = meta.allowMedia;
        r.allowAddMembers = meta.allowAddMembers;
        r.allowPinMessages = meta.allowPinMessages;
        r.allowChangeGroupInfo = meta.allowChangeGroupInfo;
        r.allowChangeTag = meta.allowChangeTag;
        r.joinApprovalRequired = meta.joinApprovalRequired;
        r.slowModeSeconds = meta.slowModeSeconds;
        r.chatHistoryVisible = meta.chatHistoryVisible;
        r.membershipVersion = meta.membershipVersion;
        r.stateVersion = meta.stateVersion;
        try {
            co_await db->rooms().groupSettingsUpsert(r);
        } catch (...) {
        }
    }
    if (!keepMembers) {
        for (const auto& m : meta.members) {
            GroupMembershipUpsert u;
            u.groupId = groupId;
            u.profileId = m.profileId;
            u.role = m.role;
            u.status = m.status;
            u.tag = m.tag;
            u.createdAtMs = m.createdAtMs;
            u.updatedAtMs = m.updatedAtMs;
            try {
                co_await db->rooms().groupMembershipStateUpsert(u);
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
        }
    }
    if (self) {
        ++_groupsHydrated;
    }
}

QCoro::Task<void> HistoryTransferService::_desktopSettleImportedReadState(QSet<QString> convoIds)
{
    QPointer<HistoryTransferService> self(this);
    AppDb* db = _host.historyStore();
    const QString deviceId = _host.historyDeviceId().trimmed();
    if (db == nullptr || deviceId.isEmpty()) {
        co_return;
    }
    const QStringList own = _host.historyOwnDeviceIds();
    const int64_t now = _ctx.clock().nowMs();
    int64_t marked = 0;
    for (const QString& convo : convoIds) {
        try {
            const int64_t anchor = co_await db->events().readThroughAnchorMs(convo, own, deviceId);
            if (anchor > 0) {
                marked += co_await db->events().markIncomingReadThrough(convo, own, now, deviceId, anchor);
            }
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    if (marked > 0) {
        _ctx.diag().event(QStringLiteral("peer_history"), QStringLiteral("import_read_settled"),
            {{QStringLiteral("convos"), static_cast<qlonglong>(convoIds.size())},
                {QStringLiteral("marked"), static_cast<qlonglong>(marked)}});
    }
}

} // namespace quorvell
