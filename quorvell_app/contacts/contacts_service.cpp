// Contacts: the list with the names and avatars shown, adding, renaming,
// decorating and deleting, and user search.

#include "contacts/contacts_service.h"

#include "contacts/contacts_host.h"
#include "contacts/peer_profile_directory.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "delivery/delivery_service.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"

#include <QFile>
#include <QSet>

namespace quorvell {

namespace {

std::optional<QString> trimmedOrNone(const std::optional<QString>& text)
{
    const QString t = text.value_or(QString()).trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

std::optional<ContactNameSource> nameSource(const QString& profileId, const std::optional<DbRow>& row)
{
    if (!row) {
        return std::nullopt;
    }
    ContactNameSource source;
    source.contactProfileId = row->text(u"contact_profile_id").isEmpty() ? profileId : row->text(u"contact_profile_id");
    source.displayName = row->optText(u"display_name");
    source.displayNameIsCustom = row->integer(u"display_name_is_custom", 0) != 0;
    return source;
}

} // namespace

ContactsService::ContactsService(RuntimeContext& ctx, ContactsHost& host, DeliveryService& delivery,
    PeerProfileDirectory& profiles, QString linkHost)
    : _ctx(ctx)
    , _host(host)
    , _delivery(delivery)
    , _profiles(profiles)
    , _linkHost(std::move(linkHost))
{
    _delivery.setContactDevicesObserver(this);
}

ContactsService::~ContactsService()
{
    _delivery.setContactDevicesObserver(nullptr);
}

void ContactsService::stop()
{
    _stopped = true;
    _delivery.setContactDevicesObserver(nullptr);
}

void ContactsService::_changed(const QString& profileId)
{
    if (!_stopped) {
        _host.contactsChanged(kContactChange, profileId);
    }
}

Contact ContactsService::_contactFrom(const QString& profileId, const std::optional<DbRow>& row,
    const std::optional<DbRow>& meta, bool withCustomFlag) const
{
    Contact c;
    c.contactProfileId = profileId;
    c.displayName
        = resolvedContactDisplayName(nameSource(profileId, row), meta ? meta->optText(u"nickname") : std::nullopt);
    c.avatarPath = _profiles.visiblePeerAvatarPath(row, meta);
    c.contactEmoji = row ? trimmedOrNone(row->optText(u"contact_emoji")) : std::nullopt;
    c.displayNameIsCustom = withCustomFlag && row && row->integer(u"display_name_is_custom", 0) != 0;
    if (meta) {
        c.emojiStatus = trimmedOrNone(meta->optText(u"emoji_status"));
        c.frameId = trimmedOrNone(meta->optText(u"frame_id"));
        c.coverId = trimmedOrNone(meta->optText(u"cover_id"));
        c.coverPath = trimmedOrNone(meta->optText(u"cover_path"));
    }
    return c;
}

QCoro::Task<std::vector<Contact>> ContactsService::listContacts()
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return {};
    }
    const DbRows rows = co_await db->contacts().contactsList(kContactListLimit);
    if (!alive || _host.contactsStore() != db) {
        co_return {};
    }
    QStringList ids;
    for (const DbRow& row : rows) {
        ids << row.text(u"contact_profile_id");
    }
    const QHash<QString, DbRow> metas = co_await db->contacts().profileMetaGetForProfiles(ids);
    if (!alive) {
        co_return {};
    }
    const bool mayRefresh = _host.contactsKeysAvailable() && !_host.contactsTransportBlocked();
    std::vector<Contact> out;
    out.reserve(rows.size());
    for (const DbRow& row : rows) {
        const QString id = row.text(u"contact_profile_id");
        const auto meta = metas.find(id);
        out.push_back(_contactFrom(
            id, row, meta == metas.end() ? std::nullopt : std::optional<DbRow>(meta.value()), /*withCustomFlag*/ true));
        if (mayRefresh && (!out.back().displayName || !out.back().avatarPath)) {
            _profiles.refreshProfileMetaSoon(id);
        }
    }
    co_return out;
}

QCoro::Task<std::optional<QString>> ContactsService::displayNameForProfile(QString profileId, bool preferLocalName)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString id = stripRequestConvoPrefix(profileId);
    if (db == nullptr || id.isEmpty()) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> row = co_await db->contacts().contactGet(id);
    if (!alive) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> meta = co_await db->contacts().profileMetaGet(id);
    co_return resolvedContactDisplayName(
        nameSource(id, row), meta ? meta->optText(u"nickname") : std::nullopt, preferLocalName);
}

QCoro::Task<void> ContactsService::addContact(
    std::optional<QString> displayName, QString profileId, bool displayNameIsCustom)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return;
    }
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        throw ContactActionFailure(ContactActionFailureCode::generic);
    }
    if (_host.contactsTransportBlocked()) {
        throw ContactActionFailure(ContactActionFailureCode::transportBlocked);
    }
    if (_host.contactsKeysAvailable()) {
        std::optional<bool> exists;
        try {
            exists = co_await _host.contactsProfileExists(id);
        } catch (const std::exception&) {
            // An unreachable key server does not stop adding a contact.
            _ctx.diag().event(QStringLiteral("contacts"), QStringLiteral("add_exists_check_failed"),
                {{QStringLiteral("peer"), DiagLog::pfx(id)}});
        }
        if (!alive) {
            co_return;
        }
        if (exists && !*exists) {
            throw ContactActionFailure(ContactActionFailureCode::profileNotFound);
        }
    }
    db = _host.contactsStore();
    if (db == nullptr) {
        co_return;
    }
    co_await db->contacts().contactUpsert(displayName, id, displayNameIsCustom);
    co_await db->conversations().convoEnsure1to1(id);
    if (!alive) {
        co_return;
    }
    try {
        co_await refreshContactDevices(id);
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    try {
        co_await _profiles.refreshProfileMeta(id);
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    _changed(id);
    _host.contactsChanged(kConversationsChange, QString());
}

QCoro::Task<void> ContactsService::renameContact(std::optional<QString> displayName, QString profileId)
{
    AppDb* db = _host.contactsStore();
    const QString id = profileId.trimmed();
    if (db == nullptr || id.isEmpty()) {
        co_return;
    }
    const std::optional<QString> name = trimmedOrNone(displayName);
    co_await db->contacts().contactUpsert(name, id, name.has_value());
    _changed(id);
}

QCoro::Task<void> ContactsService::setContactEmoji(std::optional<QString> emoji, QString profileId)
{
    AppDb* db = _host.contactsStore();
    const QString id = profileId.trimmed();
    if (db == nullptr || id.isEmpty()) {
        co_return;
    }
    co_await db->contacts().contactSetEmoji(trimmedOrNone(emoji), id);
    _changed(id);
}

QCoro::Task<void> ContactsService::deleteContact(QString profileId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString id = profileId.trimmed();
    if (db == nullptr || id.isEmpty()) {
        co_return;
    }
    const std::optional<DbRow> row = co_await db->contacts().contactGet(id);
    if (!alive) {
        co_return;
    }
    if (row) {
        const QString avatar = row->text(u"avatar_path").trimmed();
        if (!avatar.isEmpty()) {
            QFile::remove(avatar);
        }
    }
    co_await db->contacts().contactDelete(id);
    _changed(id);
}

// ---- Search ----

QCoro::Task<std::vector<UserLookupResult>> ContactsService::_localLookup(QString query)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return {};
    }
    const DbRows rows = co_await db->contacts().contactsList(kLocalSearchLimit);
    if (!alive) {
        co_return {};
    }
    const QString needle = query.toLower();
    std::vector<UserLookupResult> out;
    for (const DbRow& row : rows) {
        const QString id = row.text(u"contact_profile_id").trimmed();
        const QString name = row.text(u"display_name").trimmed();
        if (id.toLower().contains(needle) || name.toLower().contains(needle)) {
            out.push_back({id, name.isEmpty() ? std::nullopt : std::optional<QString>(name), true});
        }
    }
    co_return out;
}

QCoro::Task<std::vector<UserLookupResult>> ContactsService::lookupUsers(QString query)
{
    auto alive = _lifetime.token();
    const QString q = query.trimmed();
    if (q.isEmpty()) {
        co_return {};
    }
    if (_host.contactsTransportBlocked() || !_host.contactsKeysAvailable()) {
        co_return co_await _localLookup(q);
    }
    if (isLikelyProfileIdQuery(q)) {
        std::optional<bool> exists;
        try {
            exists = co_await _host.contactsProfileExists(q);
        } catch (...) {
        }
        if (!alive || (exists && !*exists)) {
            co_return {};
        }
        // When the existence check failed the id is offered without a name.
        std::optional<QString> nickname;
        if (exists) {
            try {
                nickname = trimmedOrNone(co_await _host.contactsPublishedNickname(q));
            } catch (...) {
            }
            if (!alive) {
                co_return {};
            }
        }
        AppDb* db = _host.contactsStore();
        const bool isContact = db != nullptr && (co_await db->contacts().contactGet(q)).has_value();
        co_return std::vector<UserLookupResult>{{q, nickname, isContact}};
    }
    if (q.toUcs4().size() < 2 || !_profiles.nicknameLookupAllowed()) {
        co_return {};
    }
    co_return co_await _searchByNickname(q);
}

QCoro::Task<std::optional<std::vector<ProfileSearchItem>>> ContactsService::_trySearchProfiles(
    QString query, bool signedByDevice)
{
    try {
        co_return co_await _host.contactsSearchProfiles(query, signedByDevice);
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::vector<UserLookupResult>> ContactsService::_searchByNickname(QString query)
{
    auto alive = _lifetime.token();
    std::optional<std::vector<ProfileSearchItem>> hits;
    if (!_host.contactsOwnProfileId().isEmpty() && !_host.contactsOwnDeviceId().isEmpty()) {
        hits = co_await _trySearchProfiles(query, /*signedByDevice*/ true);
        if (!alive) {
            co_return {};
        }
    }
    if (!hits) {
        hits = co_await _trySearchProfiles(query, /*signedByDevice*/ false);
        if (!alive) {
            co_return {};
        }
    }
    if (!hits) {
        co_return co_await _localLookup(query);
    }
    QStringList ids;
    std::vector<UserLookupResult> out;
    QSet<QString> seen;
    for (const ProfileSearchItem& hit : *hits) {
        const QString id = hit.profileId.trimmed();
        if (id.isEmpty() || seen.contains(id)) {
            continue;
        }
        seen.insert(id);
        ids << id;
        out.push_back({id, trimmedOrNone(hit.nickname), false});
    }
    AppDb* db = _host.contactsStore();
    if (db != nullptr && !ids.isEmpty()) {
        const QHash<QString, DbRow> contacts = co_await db->contacts().contactsGetForProfiles(ids);
        for (UserLookupResult& r : out) {
            r.isContact = contacts.contains(r.contactProfileId);
        }
    }
    co_return out;
}

} // namespace quorvell
