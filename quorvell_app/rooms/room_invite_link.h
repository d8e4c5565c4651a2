#pragma once

#include "rooms/room_models.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace quorvell {

// One invite link of a room as the relay keeps it. A link never grants more
// than membership, and limits below 1 mean none.
struct RoomInviteLink {
    QString linkId;
    QString groupId;
    QString slug;
    QString createdByProfileId;
    std::optional<int64_t> expiresAtMs;
    std::optional<int64_t> maxUses;
    int64_t useCount = 0;
    bool requiresApproval = false;
    RoomMemberRole allowedRole = RoomMemberRole::member;
    bool revoked = false;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;

    // Applies the rules above to whatever built the record.
    RoomInviteLink normalized() const;
    bool isUsageLimitReached() const;
};

// What a link names before anything is looked up.
struct RoomInviteTarget {
    QString slug;
    QString inviterProfileId;
    std::optional<QString> groupId;
};

// "https://<link host>/room-invite/<slug>?by=<inviter>[&group=<room>]", or
// empty without a slug or an inviter. The link host is the first of `linkHosts`.
QString buildRoomInviteShareLink(
    const QString& inviterProfileId, const QString& groupId, const QString& slug, const QStringList& linkHosts);
QString buildRoomInviteShareLink(const QString& inviterProfileId, const QString& groupId, const QString& slug);

// The invite a link names: "quorvell://room-invite/<slug>", or an http(s)
// link on one of `linkHosts` (the link host and the web site's two forms).
// Never fails: anything else gives none.
std::optional<RoomInviteTarget> tryParseRoomInviteUri(const QUrl& uri, const QStringList& linkHosts);
std::optional<RoomInviteTarget> tryParseRoomInviteUri(const QUrl& uri);

} // namespace quorvell
