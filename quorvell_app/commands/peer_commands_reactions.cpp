// Reactions as the timeline shows them: one store query per 500 messages,
// names and pictures resolved once per reacting profile.

#include "commands/peer_commands_service.h"

#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service_p.h"

#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_receipts.h"

#include <QFileInfo>
#include <QPointer>

namespace quorvell {

namespace {

std::optional<QString> existingPicture(const std::optional<QString>& path)
{
    if (!path || path->trimmed().isEmpty()) {
        return std::nullopt;
    }
    const QFileInfo info(path->trimmed());
    return info.isFile() && info.size() > 0 ? std::optional<QString>(info.filePath()) : std::nullopt;
}

} // namespace

QCoro::Task<QHash<QString, QList<MessageReaction>>> PeerCommandsService::loadMessageReactions(QStringList ids)
{
    QPointer<PeerCommandsService> self(this);
    QHash<QString, QList<MessageReaction>> result;
    AppDb* store = _host.commandsStore();
    if (!store || ids.isEmpty()) {
        co_return result;
    }
    const std::vector<MessageReaction> rows = co_await store->receipts().messageReactionsForEventIds(ids);
    if (!self) {
        co_return result;
    }
    QString own = _host.commandsOwnProfileId().trimmed();
    if (own.isEmpty()) {
        own = QStringLiteral("unknown");
    }
    QStringList others;
    for (const MessageReaction& row : rows) {
        const QString profile = row.profileId.trimmed();
        if (!profile.isEmpty() && profile != own && !others.contains(profile)) {
            others << profile;
        }
    }
    QHash<QString, DbRow> contacts;
    QHash<QString, DbRow> metas;
    if (!others.isEmpty()) {
        contacts = co_await store->contacts().contactsGetForProfiles(others);
        if (!self) {
            co_return result;
        }
        metas = co_await store->contacts().profileMetaGetForProfiles(others);
        if (!self) {
            co_return result;
        }
    }
    const std::optional<QString> ownAvatar = existingPicture(_host.commandsOwnAvatarPath());
    const std::optional<QString> ownNickname = _host.commandsOwnNickname();
    QHash<QString, std::optional<QString>> localNames;
    for (const QString& profile : others) {
        const DbRow contact = contacts.value(profile);
        const DbRow meta = metas.value(profile);
        localNames.insert(profile,
            localContactDisplayName(profile, contact.optText(u"display_name"),
                contact.integer(u"display_name_is_custom", 0) != 0, meta.optText(u"nickname")));
    }
    for (const MessageReaction& row : rows) {
        if (row.eventId.isEmpty()) {
            continue;
        }
        MessageReaction shown = row;
        shown.profileId = row.profileId.trimmed();
        const bool isSelf = !shown.profileId.isEmpty() && shown.profileId == own;
        shown.actorName = shown.profileId.isEmpty()
            ? std::nullopt
            : reactionDisplayName(isSelf, row.actorName, ownNickname, localNames.value(shown.profileId));
        if (shown.profileId.isEmpty()) {
            shown.actorAvatarPath.reset();
        } else if (isSelf) {
            shown.actorAvatarPath = ownAvatar ? ownAvatar : existingPicture(row.actorAvatarPath);
        } else {
            // A peer's own idea of its picture path means nothing here.
            shown.actorAvatarPath = existingPicture(contacts.value(shown.profileId).optText(u"avatar_path"));
        }
        result[shown.eventId].append(shown);
    }
    for (const QString& id : ids) {
        if (result.contains(id)) {
            _messageReactionsCache.insert(id, result.value(id));
        } else {
            _messageReactionsCache.remove(id);
        }
    }
    co_return result;
}

QHash<QString, QList<MessageReaction>> PeerCommandsService::cachedReactionsFor(const QStringList& ids) const
{
    QHash<QString, QList<MessageReaction>> result;
    for (const QString& id : ids) {
        const auto it = _messageReactionsCache.constFind(id);
        if (it != _messageReactionsCache.cend() && !it->isEmpty()) {
            result.insert(id, *it);
        }
    }
    return result;
}

} // namespace quorvell
