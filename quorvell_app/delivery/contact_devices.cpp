// The contact's devices a send relies on: the refresh from the key server
// into the store, and the unverified-device gate.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "transport/keys_client.h"

#include <QPointer>

#include <utility>

namespace quorvell {

namespace {

QString bundleText(const Json& entry, const char* key)
{
    const Json* v = json::member(entry, key);
    return v != nullptr && v->is_string() ? QString::fromStdString(v->get<std::string>()).trimmed() : QString();
}

} // namespace

QCoro::Task<void> DeliveryService::refreshContactDevices(QString profileId)
{
    // The background fetch's runtime asks the key server nothing; the
    // interface's runtime refreshes on its next message from the peer.
    if (_host.deliveryBackgroundRuntime()) {
        co_return;
    }
    QPointer<DeliveryService> self(this);
    const QString peer = profileId.trimmed();
    if (!_host.deliveryKeysAvailable() || !_host.deliveryStore() || peer.isEmpty()) {
        throw std::runtime_error("refreshContactDevices: keys client or store not ready");
    }
    const QString own = _host.deliveryOwnDeviceId();
    std::vector<Json> entries;
    bool unknownProfile = false;
    try {
        std::optional<std::vector<Json>> fetched = co_await _host.deliveryFetchSignedBundle(peer);
        if (!fetched) {
            co_return;
        }
        entries = std::move(*fetched);
    } catch (const KeysError& e) {
        // The key server does not know the profile: it has no device.
        if (!QString::fromUtf8(e.what()).contains(QStringLiteral(" 404"))) {
            throw;
        }
        unknownProfile = true;
    }
    if (!self || !_host.deliveryStore()) {
        co_return;
    }
    if (unknownProfile) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("bundle_profile_unknown"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
    }
    AppDb* db = _host.deliveryStore();
    QStringList keep;
    for (const Json& entry : entries) {
        ContactDeviceRecord record;
        record.contactProfileId = peer;
        record.deviceId = bundleText(entry, "device_id");
        record.identityKeyPubB64 = bundleText(entry, "identity_key_pub_b64");
        record.signedPrekeyPubB64 = bundleText(entry, "signed_prekey_pub_b64");
        record.signedPrekeySigB64 = bundleText(entry, "signed_prekey_sig_b64");
        if (record.deviceId.isEmpty() || record.identityKeyPubB64.isEmpty() || record.deviceId == own) {
            continue;
        }
        try {
            co_await db->contacts().contactDeviceUpsert(record);
            co_await db->contacts().deviceProfileUpsert(record.deviceId, peer);
            keep << record.deviceId;
        } catch (const PeerIdentityKeyChanged&) {
            // A changed identity key is not taken over by a listing: the
            // stored key stays and the device keeps its old record.
            keep << record.deviceId;
            _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("device_identity_changed_kept"),
                {{QStringLiteral("peer"), DiagLog::pfx(peer)}, {QStringLiteral("dev"), DiagLog::pfx(record.deviceId)}});
        }
        if (!self) {
            co_return;
        }
    }
    co_await db->contacts().contactDevicesDeleteMissing(keep, peer);
    if (!self) {
        co_return;
    }
    const DbRows rows = co_await db->contacts().contactDevicesList(peer);
    if (!self) {
        co_return;
    }
    QStringList stored;
    for (const DbRow& row : rows) {
        stored << row.text(u"device_id");
    }
    rememberRecipientDevices(peer, stored, own);
    _recipients.deviceRefreshOkAtMs[peer] = _ctx.clock().nowMs();
}

QCoro::Task<QStringList> DeliveryService::_sendGateBlockingDevices(QString peerProfileId, QStringList deviceIds)
{
    if (!_host.deliveryStore() || deviceIds.isEmpty()) {
        co_return QStringList();
    }
    QPointer<DeliveryService> self(this);
    try {
        const bool blockUnverified = _host.deliveryBlockUnverified();
        const bool everVerified = co_await _host.deliveryStore()->contacts().contactWasEverVerified(peerProfileId);
        if (!self || !_host.deliveryStore()) {
            co_return QStringList();
        }
        if (!blockUnverified && !everVerified) {
            co_return QStringList();
        }
        const DbRows rows = co_await _host.deliveryStore()->contacts().contactDevicesList(peerProfileId);
        if (!self) {
            co_return QStringList();
        }
        QHash<QString, std::pair<bool, bool>> marks; // verified, approved
        for (const DbRow& row : rows) {
            marks.insert(row.text(u"device_id").trimmed(),
                {row.optInt(u"verified_at_ms").has_value(), row.optInt(u"approved_at_ms").has_value()});
        }
        QStringList blocked;
        for (const QString& id : deviceIds) {
            const auto mark = marks.value(id.trimmed(), {false, false});
            const bool allowed = blockUnverified ? mark.first : (mark.first || mark.second);
            if (!allowed) {
                blocked << id;
            }
        }
        co_return blocked;
    } catch (...) {
        co_return QStringList();
    }
}

QCoro::Task<QStringList> DeliveryService::_verifiedTargetsOnly(QString peerProfileId, QStringList deviceIds)
{
    const QStringList blocked = co_await _sendGateBlockingDevices(peerProfileId, deviceIds);
    if (blocked.isEmpty()) {
        co_return deviceIds;
    }
    QStringList allowed;
    for (const QString& id : deviceIds) {
        if (!blocked.contains(id)) {
            allowed << id;
        }
    }
    co_return allowed;
}

} // namespace quorvell
