// Which profile owns a device: the store's cache, else the key server's
// signed answer; a provisional "dev:" conversation joins its owner's once
// the owner is known.

#include "profiles/profiles_service.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"

namespace quorvell {

QCoro::Task<std::optional<QString>> ProfilesService::_lookupProfileForDeviceAuthed(QString deviceId)
{
    KeysClient* keys = _host.profilesKeysClient();
    if (keys == nullptr || _ownProfileId().isEmpty() || _ownDeviceId().isEmpty()) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    const std::optional<RequestSignature> signature = co_await _signedRead(
        +[](const QString& requester, const QString& target, int64_t ts, const QString& nonce) {
            return AuthSigner::keysDeviceLookupMessage(requester, target, ts, nonce);
        },
        deviceId);
    if (!alive || !signature || _host.profilesKeysClient() == nullptr) {
        co_return std::nullopt;
    }
    co_return co_await _host.profilesKeysClient()->lookupProfileByDeviceAuthed(deviceId, *signature);
}

QCoro::Task<std::optional<QString>> ProfilesService::_resolveProfileIdForDevice(QString deviceId)
{
    deviceId = deviceId.trimmed();
    AppDb* store = _host.profilesStore();
    if (deviceId.isEmpty() || store == nullptr) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    try {
        const std::optional<QString> cached = co_await store->contacts().deviceProfileCached(deviceId);
        if (!alive) {
            co_return std::nullopt;
        }
        if (cached && !cached->trimmed().isEmpty()) {
            co_return cached->trimmed();
        }
        if (_host.profilesTransportBlocked()) {
            co_return std::nullopt;
        }
        const std::optional<QString> found = co_await _lookupProfileForDeviceAuthed(deviceId);
        if (!alive || !found || found->trimmed().isEmpty()) {
            co_return std::nullopt;
        }
        const QString profile = found->trimmed();
        AppDb* current = _host.profilesStore();
        if (current == nullptr) {
            co_return std::nullopt;
        }
        co_await current->contacts().deviceProfileUpsert(deviceId, profile);
        if (!alive) {
            co_return std::nullopt;
        }
        if (profile == _ownProfileId()) {
            _host.profilesNoteOwnDevice(deviceId);
        }
        _changed(profile);
        co_return profile;
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(QStringLiteral("profile"), QStringLiteral("device_lookup_failed"),
                {{QStringLiteral("dev"), DiagLog::pfx(deviceId)},
                    {QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ProfilesService::_resolvePeerProfileId(QString id)
{
    id = id.trimmed();
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    if (!id.startsWith(QLatin1String("dev:"))) {
        co_return id;
    }
    const QString device = id.mid(4).trimmed();
    if (device.isEmpty() || _host.profilesStore() == nullptr) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    const std::optional<QString> profile = co_await _resolveProfileIdForDevice(device);
    if (!alive || !profile) {
        co_return std::nullopt;
    }
    AppDb* store = _host.profilesStore();
    if (store != nullptr) {
        try {
            co_await store->conversations().convoMerge(id, *profile);
            if (alive) {
                co_await store->conversations().convoEnsure1to1(*profile);
            }
        } catch (...) {
        }
        if (alive && _host.profilesChangesOpen()) {
            _ctx.changes().add(QStringLiteral("conversations"));
            _ctx.changes().add(QStringLiteral("conversation"), *profile);
        }
    }
    co_return profile;
}

void ProfilesService::warmProfileIdForDeviceSoon(QString deviceId)
{
    deviceId = deviceId.trimmed();
    if (deviceId.isEmpty() || _host.profilesTransportBlocked()) {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _deviceProfileLookupAtMs.value(deviceId, 0) <= kDeviceWarmGapMs - 1) {
        return;
    }
    _deviceProfileLookupAtMs[deviceId] = now;
    // Through the "dev:" resolution, so a provisional conversation of the
    // device moves to its owner's as soon as the owner is known.
    detach(
        [](ProfilesService* self, LifetimeToken alive, QString device) -> QCoro::Task<void> {
            if (alive) {
                const QString provisional = QStringLiteral("dev:") + device;
                co_await self->_resolvePeerProfileId(provisional);
            }
        }(this, _lifetime.token(), deviceId),
        &_ctx.diag(), "warm_device_profile");
}

} // namespace quorvell
