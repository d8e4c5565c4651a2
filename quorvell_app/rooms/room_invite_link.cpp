#include "rooms/room_invite_link.h"

#include "security/qr_payload.h"

#include <QUrlQuery>

#include <algorithm>

namespace quorvell {

RoomInviteLink RoomInviteLink::normalized() const
{
    RoomInviteLink link = *this;
    if (link.expiresAtMs && *link.expiresAtMs < 1) {
        link.expiresAtMs.reset();
    }
    if (link.maxUses && *link.maxUses < 1) {
        link.maxUses.reset();
    }
    link.useCount = std::max<int64_t>(0, link.useCount);
    link.allowedRole = normalizeRoomInviteAllowedRole(link.allowedRole);
    return link;
}

bool RoomInviteLink::isUsageLimitReached() const
{
    return maxUses.has_value() && std::max<int64_t>(0, *maxUses - useCount) == 0;
}

QString buildRoomInviteShareLink(
    const QString& inviterProfileId, const QString& groupId, const QString& slug, const QStringList& linkHosts)
{
    const QString by = inviterProfileId.trimmed();
    const QString group = groupId.trimmed();
    const QString token = slug.trimmed();
    if (by.isEmpty() || token.isEmpty() || linkHosts.isEmpty()) {
        return QString();
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(linkHosts.first());
    url.setPath(QStringLiteral("/room-invite/") + token);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("by"), QString::fromLatin1(QUrl::toPercentEncoding(by)));
    if (!group.isEmpty()) {
        query.addQueryItem(QStringLiteral("group"), QString::fromLatin1(QUrl::toPercentEncoding(group)));
    }
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

QString buildRoomInviteShareLink(const QString& inviterProfileId, const QString& groupId, const QString& slug)
{
    return buildRoomInviteShareLink(inviterProfileId, groupId, slug, defaultContactLinkHosts());
}

std::optional<RoomInviteTarget> tryParseRoomInviteUri(const QUrl& uri, const QStringList& linkHosts)
{
    const QString scheme = uri.scheme().toLower();
    const QString host = uri.host().toLower();
    const QUrlQuery query(uri);
    auto param = [&](const char* name) -> std::optional<QString> {
        const QString key = QString::fromLatin1(name);
        if (!query.hasQueryItem(key)) {
            return std::nullopt;
        }
        return query.queryItemValue(key, QUrl::FullyDecoded).trimmed();
    };
    QStringList segments;
    for (const QString& s : uri.path(QUrl::FullyDecoded).split(QLatin1Char('/'))) {
        if (!s.trimmed().isEmpty()) {
            segments << s.trimmed();
        }
    }
    QString slug;
    if (scheme == QLatin1String("quorvell")) {
        if (host != QLatin1String("room-invite")) {
            return std::nullopt;
        }
        slug = segments.value(0);
    } else {
        const bool web = scheme == QLatin1String("https") || scheme == QLatin1String("http");
        const bool knownHost
            = std::any_of(linkHosts.begin(), linkHosts.end(), [&](const QString& h) { return h.toLower() == host; });
        if (!web || !knownHost) {
            return std::nullopt;
        }
        auto inviteWord = [](const QString& s) {
            const QString w = s.toLower();
            return w == QLatin1String("room-invite") || w == QLatin1String("room-invites")
                || w == QLatin1String("invite");
        };
        auto entryWord = [](const QString& s) {
            const QString w = s.toLower();
            return w == QLatin1String("install") || w == QLatin1String("open") || w == QLatin1String("app");
        };
        if (segments.size() >= 2 && inviteWord(segments[0])) {
            slug = segments[1];
        } else if (segments.size() >= 3 && entryWord(segments[0]) && inviteWord(segments[1])) {
            slug = segments[2];
        } else {
            slug = param("slug").value_or(QString());
        }
    }
    slug = slug.trimmed();
    const QString inviter = param("by").value_or(param("inviter").value_or(QString()));
    if (slug.isEmpty() || inviter.isEmpty()) {
        return std::nullopt;
    }
    std::optional<QString> group = param("group");
    if (!group) {
        group = param("groupId");
    }
    if (group && group->isEmpty()) {
        group.reset();
    }
    return RoomInviteTarget{slug, inviter, group};
}

std::optional<RoomInviteTarget> tryParseRoomInviteUri(const QUrl& uri)
{
    return tryParseRoomInviteUri(uri, defaultContactLinkHosts());
}

} // namespace quorvell
