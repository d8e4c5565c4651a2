// From conversation ids, device ids and share links to a profile id: "dev:"
// conversations resolved to their device's owner, the signed device lookup
// with its cache and warm-up, and the conversation a shared profile opens.

#include "contacts/contacts_service.h"

#include "contacts/contacts_host.h"
#include "contacts/peer_profile_directory.h"

#include "core/async.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_requests.h"

#include <stdexcept>

namespace quorvell {

QCoro::Task<std::optional<QString>> ContactsService::_resolvePeerProfileId(QString id)
{
    auto alive = _lifetime.token();
    const QString x = id.trimmed();
    if (x.isEmpty()) {
        co_return std::nullopt;
    }
    if (!x.startsWith(QLatin1String(kDeviceConvoPrefix))) {
        co_return x;
    }
    const QString device = x.mid(4).trimmed();
    if (device.isEmpty() || _host.contactsStore() == nullptr) {
        co_return std::nullopt;
    }
    const std::optional<QString> profile = co_await _resolveProfileIdForDevice(device);
    AppDb* db = alive ? _host.contactsStore() : nullptr;
    if (!profile || db == nullptr) {
        co_return std::nullopt;
    }
    try {
        co_await db->conversations().convoMerge(x, *profile);
    } catch (...) {
    }
    if (!alive || _host.contactsStore() != db) {
        co_return profile;
    }
    co_await db->conversations().convoEnsure1to1(*profile);
    co_return profile;
}

QCoro::Task<QString> ContactsService::_resolvePeerProfileIdForConvoId(QString convoId)
{
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        throw std::logic_error("Message retry unavailable: local database is not ready");
    }
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        throw std::logic_error("Message retry unavailable: missing conversation id");
    }
    const std::optional<DbRow> row = co_await db->conversations().convoGet(id);
    const QString peer = row ? row->text(u"peer_profile_id").trimmed() : QString();
    QString candidate = peer.isEmpty() ? id : peer;
    if (candidate.startsWith(QLatin1String(kRequestConvoPrefix)) && candidate.size() > 4) {
        candidate = candidate.mid(4).trimmed();
    }
    if (candidate.isEmpty() || candidate.startsWith(QLatin1String(kRoomConvoPrefix))) {
        throw std::logic_error("Message retry unavailable for this conversation");
    }
    co_return candidate;
}

QCoro::Task<std::optional<QString>> ContactsService::_resolveProfileIdForDevice(QString deviceId)
{
    auto alive = _lifetime.token();
    const QString device = deviceId.trimmed();
    AppDb* db = _host.contactsStore();
    if (device.isEmpty() || db == nullptr) {
        co_return std::nullopt;
    }
    try {
        const QString cached = (co_await db->contacts().deviceProfileCached(device)).value_or(QString()).trimmed();
        if (!cached.isEmpty()) {
            co_return cached;
        }
        if (!alive || _host.contactsTransportBlocked()) {
            co_return std::nullopt;
        }
        const QString profile = (co_await _lookupProfileForDeviceAuthed(device)).value_or(QString()).trimmed();
        db = alive ? _host.contactsStore() : nullptr;
        if (profile.isEmpty() || db == nullptr) {
            co_return std::nullopt;
        }
        co_await db->contacts().deviceProfileUpsert(device, profile);
        if (!alive) {
            co_return profile;
        }
        if (profile == _host.contactsOwnProfileId()) {
            _host.contactsAddKnownOwnDevice(device);
        }
        _changed(profile);
        co_return profile;
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ContactsService::_lookupProfileForDeviceAuthed(QString deviceId)
{
    if (!_host.contactsKeysAvailable() || _host.contactsOwnProfileId().isEmpty()
        || _host.contactsOwnDeviceId().isEmpty()) {
        co_return std::nullopt;
    }
    co_return co_await _host.contactsLookupProfileForDeviceAuthed(deviceId.trimmed());
}

QCoro::Task<std::optional<QString>> ContactsService::resolveSenderProfileId(QString deviceId)
{
    if (_host.contactsIsOwnDevice(deviceId.trimmed())) {
        co_return std::nullopt;
    }
    co_return co_await _resolveProfileIdForDevice(deviceId);
}

void ContactsService::warmProfileIdForDeviceSoon(QString deviceId)
{
    const QString device = deviceId.trimmed();
    if (device.isEmpty() || _host.contactsTransportBlocked()) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _deviceProfileLookupAtMs.value(device, 0) < kDeviceLookupWarmSpacingMs) {
        return;
    }
    _deviceProfileLookupAtMs.insert(device, now);
    detach([](ContactsService* self, QString d) -> QCoro::Task<void> { co_await self->_resolveProfileIdForDevice(d); }(
                                                    this, device),
        &_ctx.diag(), "device_profile_warm");
}

QCoro::Task<std::optional<Contact>> ContactsService::contactByDeviceId(QString deviceId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString device = deviceId.trimmed();
    if (db == nullptr || device.isEmpty()) {
        co_return std::nullopt;
    }
    const QString profile = (co_await db->contacts().deviceProfileCached(device)).value_or(QString()).trimmed();
    if (!alive || profile.isEmpty()) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> row = co_await db->contacts().contactGet(profile);
    const std::optional<DbRow> meta = co_await db->contacts().profileMetaGet(profile);
    if (!alive) {
        co_return std::nullopt;
    }
    co_return _contactFrom(profile, row, meta, /*withCustomFlag*/ false);
}

QString ContactsService::buildProfileShareLink(const QString& profileId) const
{
    return quorvell::buildProfileShareLink(_linkHost, profileId);
}

QCoro::Task<std::optional<QString>> ContactsService::prepareSharedProfileConversation(QString profileId)
{
    auto alive = _lifetime.token();
    const QString id = profileId.trimmed();
    if (_host.contactsStore() == nullptr || id.isEmpty()) {
        co_return std::nullopt;
    }
    if (!_host.contactsTransportBlocked() && _host.contactsKeysAvailable()) {
        std::optional<bool> exists;
        try {
            exists = co_await _host.contactsProfileExists(id);
        } catch (...) {
            // An unreachable key server does not stop the opening.
        }
        if (!alive || (exists && !*exists)) {
            co_return std::nullopt;
        }
    }
    const bool ready = co_await _delivery._ensureDirectConversationReadyForOutgoing(id);
    AppDb* db = alive ? _host.contactsStore() : nullptr;
    if (db == nullptr) {
        co_return std::nullopt;
    }
    if (!ready) {
        co_await db->requests().convoEnsureRequest(id);
    }
    try {
        co_await _profiles.refreshProfileMeta(id);
    } catch (...) {
    }
    if (!alive) {
        co_return std::nullopt;
    }
    _host.contactsChanged(kConversationsChange, QString());
    co_return ready ? id : QLatin1String(kRequestConvoPrefix) + id;
}

} // namespace quorvell
