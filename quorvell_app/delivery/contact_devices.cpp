// The contact's devices a send relies on: the refresh from the key server
// into the store, and the unverified-device gate.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "security/account_identity.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_kv.h"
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

// The counters are diagnostics: nothing waits for them.
void countAccountCertificate(AppDb& db, DiagLog& diag, const char* key)
{
    detach(db.kv().localKvCounterInc(QString::fromLatin1(key)), &diag, "acct_cert_counter");
}

enum class AccountCertificateVerdict { absent, pinned, ok, rejected };

// Pins the peer's account key the first time one is offered, then checks
// each device certificate against the pinned key. A certificate that does
// not verify, or one made by another account key than the pinned one,
// rejects the device. Counted in the store for diagnostics.
QCoro::Task<AccountCertificateVerdict> observeAccountCertificate(AppDb& db, DiagLog& diag, QString accountKeyB64,
    QString certificateB64, QString deviceId, QString identityKeyB64, QString peer)
{
    const DiagFields peerField{{QStringLiteral("peer"), DiagLog::pfx(peer)}};
    if (accountKeyB64.isEmpty() || certificateB64.isEmpty()) {
        diag.event(QStringLiteral("acct"), QStringLiteral("account_cert_absent"), peerField);
        countAccountCertificate(db, diag, "acct_cert_absent");
        co_return AccountCertificateVerdict::absent;
    }
    const std::optional<QString> pinned = co_await db.contacts().contactAccountIdentityPinned(peer);
    const QString pin = pinned.value_or(QString()).trimmed();
    if (pin.isEmpty()) {
        // Trust on first use, but only for a key that vouches for the
        // device offering it.
        if (!AccountIdentity::verifyDeviceCertificate(accountKeyB64, certificateB64, deviceId, identityKeyB64, peer)) {
            diag.event(QStringLiteral("acct"), QStringLiteral("account_cert_bad"), peerField);
            countAccountCertificate(db, diag, "acct_cert_bad");
            co_return AccountCertificateVerdict::rejected;
        }
        const bool stored = co_await db.contacts().contactAccountIdentityPinIfAbsent(accountKeyB64, peer);
        diag.event(QStringLiteral("acct"), QStringLiteral("account_key_pinned"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}, {QStringLiteral("stored"), stored}});
        co_return AccountCertificateVerdict::pinned;
    }
    if (accountKeyB64 != pin) {
        diag.event(QStringLiteral("acct"), QStringLiteral("account_key_changed"), peerField);
        countAccountCertificate(db, diag, "acct_key_changed");
    }
    if (AccountIdentity::verifyDeviceCertificate(pin, certificateB64, deviceId, identityKeyB64, peer)) {
        diag.event(QStringLiteral("acct"), QStringLiteral("account_cert_ok"), peerField);
        countAccountCertificate(db, diag, "acct_cert_ok");
        co_return AccountCertificateVerdict::ok;
    }
    diag.event(QStringLiteral("acct"), QStringLiteral("account_cert_bad"), peerField);
    countAccountCertificate(db, diag, "acct_cert_bad");
    co_return AccountCertificateVerdict::rejected;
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
    QStringList fresh;
    QStringList rotated;
    QStringList rejected;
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
        const AccountCertificateVerdict verdict
            = co_await observeAccountCertificate(*db, _ctx.diag(), bundleText(entry, "account_identity_pub_b64"),
                bundleText(entry, "device_cert_b64"), record.deviceId, record.identityKeyPubB64, peer);
        if (!self) {
            co_return;
        }
        if (verdict == AccountCertificateVerdict::rejected) {
            // A device the pinned account key does not vouch for gets no
            // message: it stays out of the store, whatever the switches.
            rejected << record.deviceId;
            continue;
        }
        const ContactDeviceUpsertResult stored
            = co_await db->contacts().contactDeviceUpsert(record, /*allowIdentityRotation*/ true);
        if (!self || _host.deliveryStore() != db) {
            co_return;
        }
        co_await db->contacts().deviceProfileUpsert(record.deviceId, peer);
        keep << record.deviceId;
        if (stored.insertedNewDevice) {
            fresh << record.deviceId;
        }
        if (stored.identityRotated) {
            // The store cleared the device's marks and ended its sessions.
            rotated << record.deviceId;
            _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("identity_rotated_accepted"),
                {{QStringLiteral("peer"), DiagLog::pfx(peer)}, {QStringLiteral("dev"), DiagLog::pfx(record.deviceId)}});
        }
        if (!self) {
            co_return;
        }
    }
    if (!rejected.isEmpty()) {
        _recipients.certificateRejectedDevices.insert(peer, rejected);
    } else {
        _recipients.certificateRejectedDevices.remove(peer);
    }
    // The first learning of a peer's devices is no change; the own
    // profile's new devices are this user's own doing. Until the missing
    // devices are pruned below, what is stored besides the new ones is what
    // the peer had before.
    bool announceNew = false;
    if (!fresh.isEmpty() && peer != _host.deliveryOwnProfileId()) {
        const DbRows before = co_await db->contacts().contactDevicesList(peer);
        if (!self) {
            co_return;
        }
        for (const DbRow& row : before) {
            announceNew = announceNew || !fresh.contains(row.text(u"device_id"));
        }
    }
    if (announceNew) {
        _ctx.diag().event(
            QStringLiteral("peer"), QStringLiteral("new_device_seen"), {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
    }
    if (_devicesObserver != nullptr) {
        if (announceNew || !rotated.isEmpty()) {
            _devicesObserver->contactDevicesChanged(peer, announceNew ? fresh : QStringList(), rotated);
        }
        if (!rejected.isEmpty()) {
            _devicesObserver->contactDeviceCertificateRejected(peer, rejected);
        }
    }
    if (keep.isEmpty() && !entries.empty() && rejected.isEmpty()) {
        // No usable entry: the stored devices stay rather than a peer being
        // left with nothing to send to.
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("devices_empty_keep"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
        co_return;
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
