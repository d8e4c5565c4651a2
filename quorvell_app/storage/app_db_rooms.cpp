// Room settings, members, admins, memberships and invite links.
#include "storage/app_db_rooms.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kSettingsGet = "SELECT * FROM group_settings WHERE group_id = ? LIMIT 1;";
constexpr const char* kSettingsPut
    = "INSERT OR REPLACE INTO group_settings(group_id, owner_profile_id, description, avatar_path, avatar_hash, "
      "reactions_mode, allow_text, allow_media, allow_add_members, allow_pin_messages, allow_change_group_info, "
      "allow_change_tag, join_approval_required, slow_mode_seconds, chat_history_visible, pinned_message_event_id, "
      "state_version, membership_version, created_at_ms, updated_at_ms, cover_id, frame_id, name_emoji, "
      "parent_room_id, room_kind, allow_members_create_topics) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kTopicParents = "SELECT group_id, parent_room_id FROM group_settings "
                                      "WHERE room_kind = 'topic' AND parent_room_id IS NOT NULL;";
constexpr const char* kChildRooms = "SELECT group_id FROM group_settings WHERE parent_room_id = ? "
                                    "AND room_kind = 'topic' ORDER BY created_at_ms ASC;";
constexpr const char* kMembersList = "SELECT * FROM group_members WHERE group_id = ? ORDER BY created_at_ms ASC;";
constexpr const char* kMemberEnsure
    = "INSERT OR IGNORE INTO group_members(group_id, member_profile_id, created_at_ms) VALUES(?, ?, ?);";
constexpr const char* kAdminsList = "SELECT * FROM group_admins WHERE group_id = ? ORDER BY created_at_ms ASC;";
constexpr const char* kAdminsDelete = "DELETE FROM group_admins WHERE group_id = ?;";
constexpr const char* kAdminInsert
    = "INSERT OR IGNORE INTO group_admins(group_id, profile_id, created_at_ms) VALUES(?, ?, ?);";
constexpr const char* kActiveMemberships = "SELECT profile_id, created_at_ms FROM group_memberships "
                                           "WHERE group_id = ? AND status = 'active' ORDER BY created_at_ms ASC;";
constexpr const char* kMembersDelete = "DELETE FROM group_members WHERE group_id = ?;";
constexpr const char* kMemberPut
    = "INSERT OR REPLACE INTO group_members(group_id, member_profile_id, created_at_ms) VALUES(?, ?, ?);";
constexpr const char* kMembershipGet = "SELECT * FROM group_memberships WHERE group_id = ? AND profile_id = ? LIMIT 1;";
constexpr const char* kMembershipCreated
    = "SELECT created_at_ms FROM group_memberships WHERE group_id = ? AND profile_id = ? LIMIT 1;";
constexpr const char* kMembershipPut
    = "INSERT OR REPLACE INTO group_memberships(group_id, profile_id, status, role, source_link_id, tag, "
      "created_at_ms, updated_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kMembershipsDelete = "DELETE FROM group_memberships WHERE group_id = ?;";
constexpr const char* kMembershipsForSync
    = "SELECT * FROM group_memberships WHERE group_id = ? ORDER BY created_at_ms ASC;";
constexpr const char* kLinkCreated = "SELECT created_at_ms FROM group_invite_links WHERE link_id = ? LIMIT 1;";
constexpr const char* kLinkPut
    = "INSERT OR REPLACE INTO group_invite_links(link_id, group_id, slug, created_by_profile_id, expires_at_ms, "
      "max_uses, use_count, requires_approval, allowed_role, is_revoked, created_at_ms, updated_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kLinksDelete = "DELETE FROM group_invite_links WHERE group_id = ?;";
constexpr const char* kLinksList = "SELECT * FROM group_invite_links WHERE group_id = ? ORDER BY updated_at_ms DESC;";
constexpr const char* kLinkGet = "SELECT * FROM group_invite_links WHERE link_id = ? LIMIT 1;";
constexpr const char* kLinkBySlug
    = "SELECT * FROM group_invite_links WHERE slug = ? ORDER BY updated_at_ms DESC LIMIT 1;";
constexpr const char* kLinkBySlugAndCreator = "SELECT * FROM group_invite_links WHERE slug = ? AND "
                                              "created_by_profile_id = ? ORDER BY updated_at_ms DESC LIMIT 1;";
constexpr const char* kLinkRevoke
    = "UPDATE group_invite_links SET is_revoked = 1, updated_at_ms = ? WHERE link_id = ?;";

QString roleOrMember(const QString& role)
{
    const QString r = role.trimmed();
    return r.isEmpty() ? QStringLiteral("member") : r;
}

GroupMembershipState membershipFromRow(const DbRow& row, const QString& fallbackProfileId = {})
{
    GroupMembershipState s;
    s.createdAtMs = row.integer(u"created_at_ms");
    s.profileId = row.optText(u"profile_id").value_or(fallbackProfileId).trimmed();
    s.role = row.optText(u"role").value_or(QStringLiteral("member")).trimmed();
    s.sourceLinkId = trimmedOrNone(row.optText(u"source_link_id"));
    s.status = row.text(u"status").trimmed();
    s.tag = trimmedOrNone(row.optText(u"tag"));
    s.updatedAtMs = row.integer(u"updated_at_ms");
    return s;
}

} // namespace

void AppDbRooms::_syncActiveGroupMembersFromMemberships(Txn& txn, const QString& groupId, int64_t nowMs)
{
    auto& db = txn.db();
    std::vector<std::pair<QString, std::optional<int64_t>>> active;
    {
        auto st = db.prepare(kActiveMemberships);
        st.bindAll(groupId);
        while (st.step()) {
            active.emplace_back(st.optText(0).value_or(QString()).trimmed(), st.optInt64(1));
        }
    }
    db.exec(kMembersDelete, groupId);
    for (const auto& [profile, created] : active) {
        if (!profile.isEmpty()) {
            db.exec(kMemberPut, groupId, profile, created.value_or(nowMs));
        }
    }
}

QCoro::Task<std::optional<DbRow>> AppDbRooms::groupSettingsGet(QString groupId)
{
    return run("group_settings_get",
        [groupId](SqlDatabase& db) { return queryRow(db, QLatin1String(kSettingsGet), groupId); });
}

QCoro::Task<void> AppDbRooms::groupSettingsUpsert(GroupSettingsRecord settings)
{
    const int64_t now = clock()->nowMs();
    // One transaction: the kept values are read and written under one lock.
    return transact("group_settings_upsert", [s = std::move(settings), now](Txn& txn) {
        auto& db = txn.db();
        const auto stored = queryRow(db, QLatin1String(kSettingsGet), s.groupId);
        const auto parent
            = s.parentRoomId ? s.parentRoomId : (stored ? stored->optText(u"parent_room_id") : std::nullopt);
        const QString kind = s.roomKind
            ? *s.roomKind
            : (stored ? stored->optText(u"room_kind").value_or(QStringLiteral("room")) : QStringLiteral("room"));
        const int64_t topics = s.allowMembersCreateTopics
            ? (*s.allowMembersCreateTopics ? 1 : 0)
            : (stored ? stored->integer(u"allow_members_create_topics") : 0);
        const int64_t created = stored ? stored->optInt(u"created_at_ms").value_or(now) : now;
        auto st = db.prepare(kSettingsPut);
        st.bindAll(s.groupId, s.ownerProfileId, s.description, s.avatarPath, s.avatarHash, s.reactionsMode, s.allowText,
            s.allowMedia, s.allowAddMembers, s.allowPinMessages, s.allowChangeGroupInfo, s.allowChangeTag,
            s.joinApprovalRequired, s.slowModeSeconds, s.chatHistoryVisible, s.pinnedMessageEventId,
            std::max<int64_t>(0, s.stateVersion), std::max<int64_t>(0, s.membershipVersion), created, now, s.coverId,
            s.frameId, s.nameEmoji, parent, kind, topics);
        st.run();
    });
}

QCoro::Task<QHash<QString, DbRow>> AppDbRooms::groupSettingsGetForGroups(QStringList groupIds)
{
    if (groupIds.isEmpty()) {
        co_return QHash<QString, DbRow>{};
    }
    std::vector<QString> ids(groupIds.begin(), groupIds.end());
    auto rows = run("group_settings_for_groups", [ids = std::move(ids)](SqlDatabase& db) {
        QHash<QString, DbRow> out;
        for (const auto& chunk : AppDb::chunkIds(ids)) {
            auto st = db.prepare((QStringLiteral("SELECT * FROM group_settings WHERE group_id IN (")
                + marks(static_cast<qsizetype>(chunk.size())) + QStringLiteral(");"))
                                     .toStdString());
            int i = 1;
            for (const auto& id : chunk) {
                st.bind(i++, id);
            }
            while (st.step()) {
                DbRow row = readDbRow(st);
                const QString id = row.text(u"group_id");
                if (!id.isEmpty()) {
                    out.insert(id, std::move(row));
                }
            }
        }
        return out;
    });
    co_return co_await std::move(rows);
}

QCoro::Task<QHash<QString, QString>> AppDbRooms::groupSettingsTopicParents()
{
    return run(
        "group_settings_topic_parents",
        [](SqlDatabase& db) {
            QHash<QString, QString> out;
            auto st = db.prepare(kTopicParents);
            while (st.step()) {
                const QString id = st.optText(0).value_or(QString()).trimmed();
                const QString parent = st.optText(1).value_or(QString()).trimmed();
                if (!id.isEmpty() && !parent.isEmpty()) {
                    out.insert(id, parent);
                }
            }
            return out;
        },
        OnFailure::swallow);
}

QCoro::Task<QStringList> AppDbRooms::groupSettingsChildRoomIds(QString parentRoomId)
{
    const QString parent = parentRoomId.trimmed();
    if (parent.isEmpty()) {
        co_return QStringList{};
    }
    auto ids = run(
        "group_settings_child_rooms",
        [parent](SqlDatabase& db) {
            auto st = db.prepare(kChildRooms);
            st.bindAll(parent);
            return trimmedNonEmptyColumn(st);
        },
        OnFailure::swallow);
    co_return co_await std::move(ids);
}

QCoro::Task<DbRows> AppDbRooms::groupMembersList(QString groupId)
{
    return run("group_members_list",
        [groupId](SqlDatabase& db) { return queryRows(db, QLatin1String(kMembersList), groupId); });
}

QCoro::Task<void> AppDbRooms::groupMemberEnsure(QString groupId, QString profileId)
{
    const QString profile = profileId.trimmed();
    if (profile.isEmpty()) {
        co_return;
    }
    const int64_t now = clock()->nowMs();
    auto ensure = run("group_member_ensure",
        [groupId, profile, now](SqlDatabase& db) { db.exec(kMemberEnsure, groupId, profile, now); });
    co_await std::move(ensure);
}

QCoro::Task<DbRows> AppDbRooms::groupAdminsList(QString groupId)
{
    return run(
        "group_admins_list", [groupId](SqlDatabase& db) { return queryRows(db, QLatin1String(kAdminsList), groupId); });
}

QCoro::Task<void> AppDbRooms::groupAdminsReplace(QString groupId, QStringList profileIds)
{
    const QStringList admins = trimmedUnique(profileIds);
    const int64_t now = clock()->nowMs();
    return transact("group_admins_replace", [groupId, admins, now](Txn& txn) {
        txn.db().exec(kAdminsDelete, groupId);
        for (const auto& id : admins) {
            txn.db().exec(kAdminInsert, groupId, id, now);
        }
    });
}

QCoro::Task<std::optional<GroupMembershipState>> AppDbRooms::groupMembershipStateGet(QString groupId, QString profileId)
{
    const QString group = groupId.trimmed();
    const QString profile = profileId.trimmed();
    if (group.isEmpty() || profile.isEmpty()) {
        co_return std::nullopt;
    }
    auto state = run("group_membership_get", [group, profile](SqlDatabase& db) -> std::optional<GroupMembershipState> {
        const auto row = queryRow(db, QLatin1String(kMembershipGet), group, profile);
        if (!row) {
            return std::nullopt;
        }
        return membershipFromRow(*row, profile);
    });
    co_return co_await std::move(state);
}

QCoro::Task<std::vector<GroupMembershipState>> AppDbRooms::groupMembershipStatesList(
    QString groupId, std::optional<QStringList> statuses)
{
    const QString group = groupId.trimmed();
    if (group.isEmpty()) {
        co_return std::vector<GroupMembershipState>{};
    }
    const QStringList wanted = trimmedUnique(statuses.value_or(QStringList{}));
    auto list = run("group_membership_list", [group, wanted](SqlDatabase& db) {
        QString sql = QStringLiteral("SELECT * FROM group_memberships WHERE group_id = ?");
        if (!wanted.isEmpty()) {
            sql += QStringLiteral(" AND status IN (") + marks(wanted.size(), QStringLiteral(", "))
                + QStringLiteral(")");
        }
        auto st = db.prepare((sql + QStringLiteral(" ORDER BY created_at_ms ASC, updated_at_ms ASC;")).toStdString());
        st.bind(1, group);
        bindTexts(st, 2, wanted);
        std::vector<GroupMembershipState> out;
        while (st.step()) {
            auto s = membershipFromRow(readDbRow(st));
            if (!s.profileId.isEmpty() && !s.status.isEmpty()) {
                out.push_back(std::move(s));
            }
        }
        return out;
    });
    co_return co_await std::move(list);
}

QCoro::Task<void> AppDbRooms::groupMembershipStateUpsert(GroupMembershipUpsert m)
{
    const QString group = m.groupId.trimmed();
    const QString profile = m.profileId.trimmed();
    const QString status = m.status.trimmed();
    if (group.isEmpty() || profile.isEmpty() || status.isEmpty()) {
        co_return;
    }
    const int64_t now = clock()->nowMs();
    // The kept creation time is read in the write's own transaction.
    auto write = transact("group_membership_upsert", [=](Txn& txn) {
        auto& db = txn.db();
        const auto stored = db.queryInt(kMembershipCreated, group, profile);
        const int64_t created = (m.preserveExistingCreatedAt && stored) ? *stored : m.createdAtMs.value_or(now);
        db.exec(kMembershipPut, group, profile, status, roleOrMember(m.role), trimmedOrNone(m.sourceLinkId),
            trimmedOrNone(m.tag), created, m.updatedAtMs.value_or(now));
        _syncActiveGroupMembersFromMemberships(txn, group, now);
    });
    co_await std::move(write);
}

QCoro::Task<void> AppDbRooms::groupMembershipStatesReplace(QString groupId, std::vector<GroupMembershipState> states)
{
    const QString group = groupId.trimmed();
    if (group.isEmpty()) {
        co_return;
    }
    std::vector<GroupMembershipState> entries;
    QHash<QString, size_t> position;
    for (const auto& given : states) {
        GroupMembershipState e;
        e.profileId = given.profileId.trimmed();
        e.status = given.status.trimmed();
        if (e.profileId.isEmpty() || e.status.isEmpty()) {
            continue;
        }
        e.role = roleOrMember(given.role);
        e.sourceLinkId = trimmedOrNone(given.sourceLinkId);
        e.tag = trimmedOrNone(given.tag);
        e.createdAtMs = given.createdAtMs;
        e.updatedAtMs = given.updatedAtMs;
        if (const auto it = position.constFind(e.profileId); it != position.cend()) {
            entries[*it] = std::move(e); // a later state wins, in the first one's place
        } else {
            position.insert(e.profileId, entries.size());
            entries.push_back(std::move(e));
        }
    }
    const int64_t now = clock()->nowMs();
    auto replace = transact("group_membership_replace", [group, entries = std::move(entries), now](Txn& txn) {
        auto& db = txn.db();
        db.exec(kMembershipsDelete, group);
        for (const auto& e : entries) {
            db.exec(kMembershipPut, group, e.profileId, e.status, e.role, e.sourceLinkId, e.tag, e.createdAtMs,
                e.updatedAtMs);
        }
        _syncActiveGroupMembersFromMemberships(txn, group, now);
    });
    co_await std::move(replace);
}

QCoro::Task<DbRows> AppDbRooms::groupMembershipsListForSync(QString groupId)
{
    return run("group_memberships_for_sync",
        [groupId](SqlDatabase& db) { return queryRows(db, QLatin1String(kMembershipsForSync), groupId); });
}

QCoro::Task<void> AppDbRooms::groupInviteLinkUpsert(GroupInviteLinkRecord link)
{
    const int64_t now = clock()->nowMs();
    return transact("group_invite_link_upsert", [l = std::move(link), now](Txn& txn) {
        auto& db = txn.db();
        const auto stored = db.queryInt(kLinkCreated, l.linkId);
        const int64_t created = l.createdAtMs >= 1 ? l.createdAtMs : stored.value_or(now);
        const auto atLeastOne = [](const std::optional<int64_t>& v) { return v && *v >= 1 ? v : std::nullopt; };
        db.exec(kLinkPut, l.linkId, l.groupId, l.slug, l.createdByProfileId, atLeastOne(l.expiresAtMs),
            atLeastOne(l.maxUses), std::max<int64_t>(0, l.useCount), l.requiresApproval, roleOrMember(l.allowedRole),
            l.isRevoked, created, l.updatedAtMs >= 1 ? l.updatedAtMs : now);
    });
}

QCoro::Task<void> AppDbRooms::groupInviteLinksDeleteForGroup(QString groupId)
{
    return run("group_invite_links_delete", [groupId](SqlDatabase& db) { db.exec(kLinksDelete, groupId); });
}

QCoro::Task<DbRows> AppDbRooms::groupInviteLinksList(QString groupId)
{
    return run("group_invite_links_list",
        [groupId](SqlDatabase& db) { return queryRows(db, QLatin1String(kLinksList), groupId); });
}

QCoro::Task<std::optional<DbRow>> AppDbRooms::groupInviteLinkGet(QString linkId)
{
    return run(
        "group_invite_link_get", [linkId](SqlDatabase& db) { return queryRow(db, QLatin1String(kLinkGet), linkId); });
}

QCoro::Task<std::optional<DbRow>> AppDbRooms::groupInviteLinkGetBySlug(QString createdByProfileId, QString slug)
{
    const QString s = slug.trimmed();
    const QString creator = createdByProfileId.trimmed();
    if (s.isEmpty()) {
        co_return std::nullopt;
    }
    auto row = run("group_invite_link_by_slug", [s, creator](SqlDatabase& db) {
        return creator.isEmpty() ? queryRow(db, QLatin1String(kLinkBySlug), s)
                                 : queryRow(db, QLatin1String(kLinkBySlugAndCreator), s, creator);
    });
    co_return co_await std::move(row);
}

QCoro::Task<void> AppDbRooms::groupInviteLinkSetRevoked(QString linkId)
{
    const int64_t now = clock()->nowMs();
    return run("group_invite_link_revoke", [linkId, now](SqlDatabase& db) { db.exec(kLinkRevoke, now, linkId); });
}

} // namespace quorvell
