#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_room_records.h"
#include "storage/db_row.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// The local copy of rooms: settings, members, admins, memberships, invite
// links, slow-mode posting state, topics, deferred inbound items, group-call
// snapshots, kept outbound wires and the convergence queries over them.
//
// A room's id is also its conversation id ("group:..."). `group_members` is
// derived: every membership change rebuilds it as the room's "active"
// memberships, in the same transaction.
class AppDbRooms : public AppDbArea {
public:
    explicit AppDbRooms(AppDb& db)
        : AppDbArea(db)
    {
    }

    static constexpr int kRecentSendRoomsLimit = 30;
    static constexpr int kOwedSendsLimit = 10;

    // ---- Settings ----

    QCoro::Task<std::optional<DbRow>> groupSettingsGet(QString groupId);
    QCoro::Task<void> groupSettingsUpsert(GroupSettingsRecord settings);
    QCoro::Task<QHash<QString, DbRow>> groupSettingsGetForGroups(QStringList groupIds);
    // Topic id -> parent room id; any failure answers the empty map.
    QCoro::Task<QHash<QString, QString>> groupSettingsTopicParents();
    QCoro::Task<QStringList> groupSettingsChildRoomIds(QString parentRoomId);

    // ---- Members, admins, memberships ----

    QCoro::Task<DbRows> groupMembersList(QString groupId);
    QCoro::Task<void> groupMemberEnsure(QString groupId, QString profileId);
    QCoro::Task<DbRows> groupAdminsList(QString groupId);
    QCoro::Task<void> groupAdminsReplace(QString groupId, QStringList profileIds);
    QCoro::Task<std::optional<GroupMembershipState>> groupMembershipStateGet(QString groupId, QString profileId);
    // statuses none or empty: every membership of the room.
    QCoro::Task<std::vector<GroupMembershipState>> groupMembershipStatesList(
        QString groupId, std::optional<QStringList> statuses = std::nullopt);
    QCoro::Task<void> groupMembershipStateUpsert(GroupMembershipUpsert membership);
    // Replaces every membership of the room and rebuilds its members, in one
    // transaction.
    QCoro::Task<void> groupMembershipStatesReplace(QString groupId, std::vector<GroupMembershipState> states);
    QCoro::Task<DbRows> groupMembershipsListForSync(QString groupId);

    // ---- Invite links ----

    QCoro::Task<void> groupInviteLinkUpsert(GroupInviteLinkRecord link);
    QCoro::Task<void> groupInviteLinksDeleteForGroup(QString groupId);
    QCoro::Task<DbRows> groupInviteLinksList(QString groupId);
    QCoro::Task<std::optional<DbRow>> groupInviteLinkGet(QString linkId);
    QCoro::Task<std::optional<DbRow>> groupInviteLinkGetBySlug(QString createdByProfileId, QString slug);
    QCoro::Task<void> groupInviteLinkSetRevoked(QString linkId);

    // ---- Posting state, topics, deferred inbound, calls ----

    QCoro::Task<void> groupPostingStateUpsert(QString groupId, QString profileId,
        std::optional<int64_t> lastAdmittedAtMs, std::optional<int64_t> nextAllowedAtMs, int64_t updatedAtMs);
    QCoro::Task<std::optional<int64_t>> groupPostingStateNextAllowedAtMs(QString groupId, QString profileId);
    QCoro::Task<std::optional<int64_t>> groupLatestOwnPostAtMs(QString roomConvoId, QString thisDeviceId);
    QCoro::Task<std::optional<RoomTopics>> roomTopicsGet(QString roomId);
    // An older sync time never replaces a newer list.
    QCoro::Task<void> roomTopicsSet(QString roomId, int64_t syncedAtMs, QString topicsJson);
    QCoro::Task<void> deferredRoomInboundUpsert(DeferredRoomInbound item);
    QCoro::Task<void> deferredRoomInboundDelete(QString syntheticEventId);
    QCoro::Task<DbRows> deferredRoomInboundListForGroup(QString groupId);
    QCoro::Task<QStringList> deferredRoomInboundGroupIds();
    QCoro::Task<int64_t> deferredRoomInboundPrune(int64_t cutoffMs);
    // An empty call id deletes the room's cached call.
    QCoro::Task<void> roomCallSnapshotReplace(RoomCallSnapshot snapshot);
    QCoro::Task<std::optional<RoomCallSnapshot>> roomCallSnapshotGet(QString groupId);
    QCoro::Task<void> roomCallSnapshotDelete(QString groupId);
    QCoro::Task<QStringList> roomCallActiveGroupIdsList();
    // Deletes the room's conversation, events (with outbox rows and
    // reactions), settings, members, admins, memberships, links and call
    // cache in one transaction; keys, topics and deferred items stay.
    QCoro::Task<void> deleteRoomLocalData(QString roomConvoId);

    // ---- Kept outbound wires and convergence ----

    QCoro::Task<std::optional<RoomOutboundWire>> roomOutboundWireGet(QString payloadEventId);
    QCoro::Task<void> roomOutboundMarkResent(int64_t atMs, QString memberProfileId, QString payloadEventId);
    QCoro::Task<void> roomOutboundEnvelopesClear();
    // Never reports an error.
    QCoro::Task<void> roomOutboundPrune(int64_t cutoffMs);
    QCoro::Task<QStringList> roomIdsWithUndeliveredSends(int64_t beforeMs);
    QCoro::Task<QStringList> convoIdsWithUndeliveredSends(int64_t beforeMs);
    QCoro::Task<QStringList> roomIdsWithRecentSends(int64_t sinceMs, QString ownDeviceId, int64_t beforeMs);
    QCoro::Task<std::optional<DbRow>> roomSendsMissingReceiptFrom(
        QString memberProfileId, QString roomConvoId, QString ownDeviceId, int64_t beforeMs);
    QCoro::Task<DbRows> roomSendsOwedTo(
        int64_t sinceMs, QString memberProfileId, QString roomConvoId, QString ownDeviceId, int64_t beforeMs);

private:
    // Rebuilds the room's `group_members` from its "active" memberships, on
    // the caller's transaction.
    static void _syncActiveGroupMembersFromMemberships(Txn& txn, const QString& groupId, int64_t nowMs);
};

} // namespace quorvell
