// The conversation list: which chats exist, in which order, with title,
// picture, unread count and presence; built from the store in one pass of
// batched reads and reused for a short time so that a burst of redraws costs
// one load.

#include "conversations/conversations_service.h"

#include "conversations/conversations_host.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_rooms.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int64_t kListReuseMs = 600;
constexpr int64_t kMaintenanceSpacingMs = 60'000;
constexpr int kListLimit = 1000;

std::optional<QString> trimmedOrNone(const std::optional<QString>& value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString t = value->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

std::optional<QString> existingFile(const std::optional<QString>& path)
{
    const std::optional<QString> p = trimmedOrNone(path);
    if (!p) {
        return std::nullopt;
    }
    const QFileInfo info(*p);
    return info.isFile() && info.size() > 0 ? p : std::nullopt;
}

bool looksLikeProfileId(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{16,}$"));
    return re.match(name).hasMatch();
}

// What the peer's published "last_seen" audience lets this viewer see.
bool lastSeenVisible(const std::optional<DbRow>& meta, bool isContact)
{
    QString audience = QStringLiteral("everyone");
    if (meta) {
        const QString json = meta->text(u"privacy_audience_json");
        if (!json.isEmpty()) {
            try {
                const Json parsed = parseJsonOrThrow(json.toUtf8());
                if (parsed.is_object() && parsed.contains("last_seen") && parsed["last_seen"].is_string()) {
                    audience = QString::fromStdString(parsed["last_seen"].get<std::string>());
                }
            } catch (...) {
            }
        }
    }
    if (audience == QLatin1String("nobody")) {
        return false;
    }
    if (audience == QLatin1String("contacts")) {
        return isContact;
    }
    return true;
}

} // namespace

QList<Conversation> foldPrivateTopicConversations(
    const QList<Conversation>& list, const QHash<QString, QString>& topicParents)
{
    if (topicParents.isEmpty()) {
        return list;
    }
    QSet<QString> present;
    for (const Conversation& c : list) {
        present.insert(c.convoId);
    }
    QHash<QString, int64_t> unreadSum;
    QHash<QString, int64_t> latest;
    bool any = false;
    for (const Conversation& c : list) {
        const QString parent = topicParents.value(c.convoId);
        if (!parent.isEmpty() && present.contains(parent)) {
            any = true;
            unreadSum[parent] += c.unreadCount;
            latest[parent] = std::max(latest.value(parent, 0), c.lastEventAtMs);
        }
    }
    if (!any) {
        return list;
    }
    QHash<QString, const Conversation*> byId;
    for (const Conversation& c : list) {
        byId.insert(c.convoId, &c);
    }
    QList<Conversation> out;
    QSet<QString> emitted;
    for (const Conversation& c : list) {
        const QString parent = topicParents.value(c.convoId);
        const QString id = !parent.isEmpty() && present.contains(parent) ? parent : c.convoId;
        if (emitted.contains(id)) {
            continue;
        }
        emitted.insert(id);
        Conversation entry = *byId.value(id);
        if (unreadSum.contains(id)) {
            entry.unreadCount += unreadSum.value(id);
            entry.lastEventAtMs = std::max(entry.lastEventAtMs, latest.value(id));
        }
        out << entry;
    }
    return out;
}

ConversationsService::ConversationsService(RuntimeContext& ctx, ConversationsHost& host)
    : _ctx(ctx)
    , _host(host)
    , _disappearWake(ctx.scheduler())
    , _listCache(ctx.scheduler(), ctx.changes(), [this] {
        _convoList.cache.reset();
        _convoList.cacheAtMs = 0;
    })
{
}

ConversationsService::~ConversationsService() = default;

void ConversationsService::stop()
{
    _listCache.cancel();
    _disappearWake.cancel();
}

void ConversationsService::onChanges(const QList<Change>& changes)
{
    _listCache.onChanges(changes);
}

void ConversationsService::_raiseChange(const char* what, const QString& id)
{
    if (!_host.conversationsChangesOpen()) {
        return;
    }
    _ctx.changes().add(QString::fromLatin1(what), id);
}

AppDb* ConversationsService::_store() const
{
    return _host.conversationsStore();
}

ContentCryptoProvider* ConversationsService::_crypto() const
{
    return _host.conversationsContentCrypto();
}

bool ConversationsService::isSavedMessagesConvo(const QString& convoId) const
{
    const QString own = _host.conversationsProfileId().value_or(QString()).trimmed();
    return !own.isEmpty() && own == convoId.trimmed();
}

std::optional<Conversation> ConversationsService::cachedConversation(const QString& convoId) const
{
    const QString id = convoId.trimmed();
    if (id.isEmpty() || !_convoList.cache) {
        return std::nullopt;
    }
    for (const Conversation& c : *_convoList.cache) {
        if (c.convoId == id) {
            return c;
        }
    }
    return std::nullopt;
}

std::optional<Conversation> ConversationsService::conversationIncludingTopics(const QString& convoId) const
{
    for (const Conversation& c : _convoList.conversationsWithTopics) {
        if (c.convoId == convoId) {
            return c;
        }
    }
    return std::nullopt;
}

int64_t ConversationsService::convoPreviewEpoch(const QString& convoId) const
{
    return _convoPreviewEpochs.value(convoId.trimmed());
}

void ConversationsService::bumpConvoPreviewEpochForState(const QString& convoId)
{
    // The store's "local_state:<id>" change that led here is in the same
    // event the interface hears: the epoch is what a preview compares.
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        return;
    }
    _convoPreviewEpochs[id] = _convoPreviewEpochs.value(id) + 1;
}

QStringList ConversationsService::_ownDeviceIdsForUnreadQueries() const
{
    QStringList all;
    all << _host.conversationsDeviceId().value_or(QString());
    const QSet<QString> known = _host.conversationsKnownOwnDeviceIds();
    QStringList others(known.begin(), known.end());
    std::sort(others.begin(), others.end());
    all << others;
    QStringList out;
    for (const QString& id : all) {
        const QString t = id.trimmed();
        if (!t.isEmpty() && !out.contains(t)) {
            out << t;
        }
    }
    return out;
}

QCoro::Task<QList<Conversation>> ConversationsService::listConversations()
{
    const int64_t now = _ctx.clock().nowMs();
    if (_convoList.cache && now - _convoList.cacheAtMs <= kListReuseMs) {
        QList<Conversation> cached = *_convoList.cache;
        co_return cached;
    }
    if (!_convoList.inFlight) {
        QPointer<ConversationsService> self(this);
        _convoList.inFlight.emplace(_loadAndFoldConversations());
        SharedTask<QList<Conversation>> task = *_convoList.inFlight;
        // A load that finished at once clears the slot right here.
        task.onDone([self, task] {
            if (!self) {
                return;
            }
            if (self->_convoList.inFlight && self->_convoList.inFlight->state() == task.state()) {
                self->_convoList.inFlight.reset();
            }
        });
        QList<Conversation> list = co_await task;
        co_return list;
    }
    SharedTask<QList<Conversation>> shared = *_convoList.inFlight;
    QList<Conversation> list = co_await shared;
    co_return list;
}

QCoro::Task<QList<Conversation>> ConversationsService::_loadAndFoldConversations()
{
    QPointer<ConversationsService> self(this);
    QList<Conversation> loaded = co_await _loadConversationsFromDb();
    if (!self) {
        co_return loaded;
    }
    _convoList.conversationsWithTopics = loaded;
    QHash<QString, QString> parents;
    if (_store()) {
        try {
            parents = co_await _store()->rooms().groupSettingsTopicParents();
        } catch (...) {
        }
        if (!self) {
            co_return loaded;
        }
    }
    QList<Conversation> folded = foldPrivateTopicConversations(loaded, parents);
    _convoList.cache = folded;
    _convoList.lastConversations = folded;
    _convoList.cacheAtMs = _ctx.clock().nowMs();
    _listCache.noteCached();
    co_return folded;
}

QCoro::Task<QList<Conversation>> ConversationsService::_loadConversationsFromDb()
{
    QPointer<ConversationsService> self(this);
    AppDb* store = _store();
    if (!store) {
        co_return QList<Conversation>{};
    }
    const int64_t wallNow = _ctx.clock().nowMs();
    if (wallNow - _convoList.lastMaintenanceAtMs > kMaintenanceSpacingMs) {
        _convoList.lastMaintenanceAtMs = wallNow;
        detach(_runConversationMaintenance(), &_ctx.diag(), "conversation_maintenance");
    }

    const DbRows rows = co_await store->conversations().convoList(kListLimit);
    if (!self) {
        co_return QList<Conversation>{};
    }
    struct Used {
        const DbRow* row;
        bool room;
        QString peer;
    };
    std::vector<Used> used;
    QStringList convoIds;
    QSet<QString> peerSet;
    QStringList roomIds;
    for (const DbRow& row : rows) {
        const QString kind = row.text(u"kind");
        if (kind != QLatin1String("1to1") && kind != QLatin1String("request") && kind != QLatin1String("group")) {
            continue;
        }
        const QString id = row.text(u"convo_id");
        const bool room = kind == QLatin1String("group");
        QString peer;
        if (!room) {
            peer = row.text(u"peer_profile_id");
            if (peer.isEmpty()) {
                peer = id.startsWith(QLatin1String("req:")) ? id.mid(4) : id;
            }
            if (!peer.isEmpty()) {
                peerSet.insert(peer);
            }
        } else {
            roomIds << id;
        }
        convoIds << id;
        used.push_back({&row, room, peer});
    }
    QStringList peers(peerSet.begin(), peerSet.end());
    std::sort(peers.begin(), peers.end());
    std::sort(roomIds.begin(), roomIds.end());

    const QHash<QString, int64_t> unread = co_await store->conversations().countUnreadForConvos(
        convoIds, _ownDeviceIdsForUnreadQueries(), _host.conversationsDeviceId().value_or(QStringLiteral("unknown")));
    const QHash<QString, DbRow> contacts = co_await store->contacts().contactsGetForProfiles(peers);
    const QHash<QString, DbRow> metas = co_await store->contacts().profileMetaGetForProfiles(peers);
    const QHash<QString, int64_t> lastSeen = co_await store->contacts().profileMetaGetLastSeenForProfiles(peers);
    const QHash<QString, DbRow> rooms = co_await store->rooms().groupSettingsGetForGroups(roomIds);
    if (!self) {
        co_return QList<Conversation>{};
    }

    const QString own = _host.conversationsProfileId().value_or(QString()).trimmed();
    QList<Conversation> out;
    out.reserve(static_cast<qsizetype>(used.size()));
    for (const Used& u : used) {
        const DbRow& row = *u.row;
        Conversation c;
        c.convoId = row.text(u"convo_id");
        c.peerProfileId = row.optText(u"peer_profile_id");
        c.lastEventAtMs = row.integer(u"last_event_at_ms");
        c.pinnedAtMs = row.optInt(u"pinned_at_ms");
        c.muted = row.integer(u"muted") != 0;
        c.archivedAtMs = row.optInt(u"archived_at_ms");
        c.autoDeleteSeconds = row.optInt(u"auto_delete_seconds");
        c.unreadCount = unread.value(c.convoId, 0);
        if (u.room) {
            const QString title = row.text(u"title");
            c.title = title.isEmpty() ? c.convoId : title;
            if (rooms.contains(c.convoId)) {
                c.avatarPath = existingFile(rooms.value(c.convoId).optText(u"avatar_path"));
            }
        } else {
            const bool isContact = contacts.contains(u.peer);
            const std::optional<DbRow> contact
                = isContact ? std::optional<DbRow>(contacts.value(u.peer)) : std::nullopt;
            const std::optional<DbRow> meta
                = metas.contains(u.peer) ? std::optional<DbRow>(metas.value(u.peer)) : std::nullopt;
            // Display name: a custom local name, then the published nickname,
            // then a local name that is not just the id.
            QString name;
            const QString localName = contact ? contact->text(u"display_name").trimmed() : QString();
            const bool custom = contact && contact->integer(u"display_name_is_custom") != 0;
            const QString nickname = meta ? meta->text(u"nickname").trimmed() : QString();
            if (custom && !localName.isEmpty()) {
                name = localName;
            } else if (u.peer == own && !localName.isEmpty()) {
                name = localName;
            } else if (!nickname.isEmpty()) {
                name = nickname;
            } else if (!localName.isEmpty() && !looksLikeProfileId(localName)) {
                name = localName;
            }
            c.title = name.isEmpty() ? u.peer : name;
            c.avatarPath = existingFile(contact ? contact->optText(u"avatar_path") : std::nullopt);
            if (!c.avatarPath && meta) {
                c.avatarPath = existingFile(meta->optText(u"avatar_path"));
            }
            if (contact) {
                c.contactEmoji = trimmedOrNone(contact->optText(u"contact_emoji"));
            }
            const int64_t seen = lastSeen.value(u.peer, 0);
            if (seen >= 1 && lastSeenVisible(meta, isContact)) {
                c.lastSeenAtMs = seen;
            }
            if (meta) {
                c.frameId = trimmedOrNone(meta->optText(u"frame_id"));
                c.coverId = trimmedOrNone(meta->optText(u"cover_id"));
                c.emojiStatus = trimmedOrNone(meta->optText(u"emoji_status"));
            }
        }
        out << c;
    }
    co_return out;
}

QCoro::Task<void> ConversationsService::_runConversationMaintenance()
{
    QPointer<ConversationsService> self(this);
    try {
        if (!_store()) {
            co_return;
        }
        // Request auto-accept and the dead-chat cleanup belong to their own
        // families; the mute expiry is the store's.
        DbRows rows = co_await _store()->conversations().convoList(kRetentionListLimit);
        if (!self || !_store()) {
            co_return;
        }
        co_await _applyRetentionForConvoRows(std::move(rows));
        if (!self || !_store()) {
            co_return;
        }
        const QStringList unmuted = co_await _store()->conversations().convoExpireMutes();
        Q_UNUSED(unmuted);
        if (!self) {
            co_return;
        }
        _listCache.drop();
        _raiseChange(kConversationsChange);
    } catch (...) {
    }
}

} // namespace quorvell
