// The contact steps a send relies on: the contact device refresh from the key
// server, the unverified-device gate, peer id resolution and request
// acceptance (the recipient lookup itself is the delivery service's).

#include "app/app_controller.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "security/auth_signer.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "transport/keys_client.h"

namespace quorvell {

namespace {

QString textOf(const Json& entry, const char* key)
{
    const Json* v = json::member(entry, key);
    return v != nullptr && v->is_string() ? QString::fromStdString(v->get<std::string>()).trimmed() : QString();
}

} // namespace

// ---- Contact devices ----

QCoro::Task<void> AppController::refreshContactDevices(QString profileId)
{
    // The background fetch's controller asks the key server nothing; the
    // interface's controller refreshes on its next message from the peer.
    if (_identity.backgroundInboundRuntime) {
        co_return;
    }
    QPointer<AppController> self(this);
    const QString peer = profileId.trimmed();
    if (!_keys || !_db || peer.isEmpty()) {
        throw std::runtime_error("refreshContactDevices: keys client or store not ready");
    }
    const QString own = _identity.deviceId.value_or(QString()).trimmed();
    std::function<QByteArray(int64_t, QString)> text
        = [own, peer](int64_t ts, QString nonce) { return AuthSigner::keysBundleFetchMessage(own, peer, ts, nonce); };
    const RequestSignature signature = co_await _signKeysRequest(std::move(text));
    if (!self || !_keys) {
        co_return;
    }
    std::vector<Json> entries;
    bool unknownProfile = false;
    try {
        entries = co_await _keys->fetchBundle(peer, signature);
    } catch (const KeysError& e) {
        // The key server does not know the profile: it has no device.
        if (!QString::fromUtf8(e.what()).contains(QStringLiteral(" 404"))) {
            throw;
        }
        unknownProfile = true;
    }
    if (!self || !_db) {
        co_return;
    }
    if (unknownProfile) {
        _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("bundle_profile_unknown"),
            {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
    }
    AppDb* db = _db.get();
    QStringList keep;
    for (const Json& entry : entries) {
        ContactDeviceRecord record;
        record.contactProfileId = peer;
        record.deviceId = textOf(entry, "device_id");
        record.identityKeyPubB64 = textOf(entry, "identity_key_pub_b64");
        record.signedPrekeyPubB64 = textOf(entry, "signed_prekey_pub_b64");
        record.signedPrekeySigB64 = textOf(entry, "signed_prekey_sig_b64");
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
    _delivery->rememberRecipientDevices(peer, stored, own);
}

// ---- The unverified-device gate ----

QCoro::Task<QStringList> AppController::_sendGateBlockingDevices(QString peerProfileId, QStringList deviceIds)
{
    if (!_db || deviceIds.isEmpty()) {
        co_return QStringList();
    }
    QPointer<AppController> self(this);
    try {
        const bool blockUnverified = _settings.blockUnverified;
        const bool everVerified = co_await _db->contacts().contactWasEverVerified(peerProfileId);
        if (!self || !_db) {
            co_return QStringList();
        }
        if (!blockUnverified && !everVerified) {
            co_return QStringList();
        }
        const DbRows rows = co_await _db->contacts().contactDevicesList(peerProfileId);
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

QCoro::Task<QStringList> AppController::_verifiedTargetsOnly(QString peerProfileId, QStringList deviceIds)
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

// ---- Peer ids and requests ----

QCoro::Task<std::optional<QString>> AppController::_normalizeDirectPeerProfileId(QString convoId)
{
    QString id = convoId.trimmed();
    const bool reqPrefix = id.startsWith(QStringLiteral("req:"));
    while (id.startsWith(QStringLiteral("req:"))) {
        id = id.mid(4).trimmed();
    }
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    QString out = id;
    if (_db && !id.startsWith(QStringLiteral("dev:")) && !id.startsWith(QStringLiteral("group:"))) {
        QPointer<AppController> self(this);
        try {
            const std::optional<DbRow> convo = co_await _db->conversations().convoGet(id);
            if (!self) {
                co_return std::nullopt;
            }
            const QString stored = convo ? convo->text(u"peer_profile_id").trimmed() : QString();
            if (!stored.isEmpty()) {
                out = stored;
            }
        } catch (...) {
        }
    }
    if (_db && out.startsWith(QStringLiteral("dev:"))) {
        QPointer<AppController> self(this);
        try {
            const std::optional<QString> profile = co_await _db->contacts().deviceProfileCached(out.mid(4).trimmed());
            if (!self) {
                co_return std::nullopt;
            }
            if (profile && !profile->trimmed().isEmpty()) {
                out = profile->trimmed();
            }
        } catch (...) {
        }
    }
    _ctx.diag().event(QStringLiteral("send"), QStringLiteral("normalize"),
        {{QStringLiteral("in"), DiagLog::pfx(convoId)}, {QStringLiteral("out"), DiagLog::pfx(out)},
            {QStringLiteral("is_req_prefix"), reqPrefix}});
    co_return out;
}

QCoro::Task<void> AppController::_finalizeAcceptedRequest(QString profileId)
{
    QPointer<AppController> self(this);
    if (!_db) {
        co_return;
    }
    AppDb* db = _db.get();
    co_await db->conversations().convoEnsure1to1(profileId);
    if (!self) {
        co_return;
    }
    co_await db->conversations().convoMerge(QStringLiteral("req:") + profileId, profileId);
    if (!self) {
        co_return;
    }
    if (_keys) {
        detach(refreshContactDevices(profileId), &_ctx.diag(), "accepted_request_device_refresh");
    }
}

} // namespace quorvell
