#include "security/auth_signer.h"

#include "core/base64.h"
#include "core/json.h"

#include <QtEndian>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quorvell {

CanonicalText::CanonicalText(QStringView domain)
{
    _text.append(domain);
    _text.append(QLatin1Char('\n'));
}

CanonicalText& CanonicalText::field(QStringView name, QStringView value)
{
    _text.append(name);
    _text.append(QLatin1Char('='));
    _text.append(value);
    _text.append(QLatin1Char('\n'));
    return *this;
}

CanonicalText& CanonicalText::field(QStringView name, int64_t value)
{
    return field(name, QString::number(value));
}

CanonicalText& CanonicalText::flag(QStringView name, bool value)
{
    return field(name, value ? QStringView(u"1") : QStringView(u"0"));
}

CanonicalText& CanonicalText::stamp(int64_t tsMs, QStringView nonceB64)
{
    field(u"ts_ms", tsMs);
    return field(u"nonce_b64", nonceB64);
}

QString AuthSigner::signEd25519B64(const crypto::Ed25519KeyPair& identity, QByteArrayView message)
{
    return QString::fromLatin1(b64Encode(crypto::ed25519Sign(identity.seed, message)));
}

QString AuthSigner::randomNonceB64()
{
    return QString::fromLatin1(b64Encode(crypto::randomBytes(16)));
}

QString AuthSigner::sha256B64(QByteArrayView bytes)
{
    return QString::fromLatin1(b64Encode(crypto::sha256(bytes)));
}

QString AuthSigner::keysPublishMessageOtkHashB64(const Json& prekeys)
{
    struct Entry {
        int64_t id;
        std::string pub;
    };
    std::vector<Entry> entries;
    if (prekeys.is_array()) {
        for (const auto& item : prekeys) {
            const auto id = item.is_object() ? item.find("prekey_id") : item.end();
            if (!item.is_object() || id == item.end() || !id->is_number()) {
                throw std::invalid_argument("one-time prekey without a numeric prekey_id");
            }
            Entry e{id->is_number_float() ? static_cast<int64_t>(id->get<double>()) : id->get<int64_t>(), {}};
            const auto pub = item.find("prekey_pub_b64");
            if (pub != item.end() && pub->is_string()) {
                e.pub = pub->get<std::string>();
            }
            entries.push_back(std::move(e));
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    QByteArray data;
    for (const auto& e : entries) {
        char id[8];
        qToBigEndian<qint64>(e.id, id);
        data.append(id, 8);
        data.append(e.pub.data(), static_cast<qsizetype>(e.pub.size()));
        data.append('\n');
    }
    return sha256B64(data);
}

QByteArray AuthSigner::relayHelloMessage(const QString& deviceId, const QString& nonceB64, int64_t tsMs)
{
    return CanonicalText(u"QUORVELL-RELAY-HELLO-V1")
        .field(u"device_id", deviceId)
        .field(u"ts_ms", tsMs)
        .field(u"nonce_b64", nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpSendMessage(const QString& fromDeviceId, const QString& toDeviceId,
    const QString& msgId, const QString& ciphertextB64, int64_t ttlSeconds, const QString& transportMetaJson,
    int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-SEND-V1")
        .field(u"from_device_id", fromDeviceId)
        .field(u"to_device_id", toDeviceId)
        .field(u"msg_id", msgId)
        .field(u"ciphertext_b64", ciphertextB64)
        .field(u"ttl_seconds", ttlSeconds)
        .field(u"transport_meta_json", transportMetaJson)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpAckMessage(const QString& deviceId, int64_t seq, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-ACK-V1")
        .field(u"device_id", deviceId)
        .field(u"seq", seq)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpPendingMessage(
    const QString& deviceId, int64_t fromSeq, int64_t limit, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-PENDING-V1")
        .field(u"device_id", deviceId)
        .field(u"from_seq", fromSeq)
        .field(u"limit", limit)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpPendingCheckMessage(const QString& deviceId, const QString& toDeviceId,
    const QStringList& msgIds, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-PENDING-CHECK-V1")
        .field(u"device_id", deviceId)
        .field(u"to_device_id", toDeviceId)
        .field(u"msg_ids", msgIds.join(u','))
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpCancelScheduledMessage(
    const QString& deviceId, const QString& toDeviceId, const QString& msgId, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-CANCEL-SCHEDULED-V1")
        .field(u"device_id", deviceId)
        .field(u"to_device_id", toDeviceId)
        .field(u"msg_id", msgId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

namespace {

QByteArray requesterText(QStringView domain, const QString& requester, QStringView name, const QString& value,
    int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(domain)
        .field(u"requester_device_id", requester)
        .field(name, value)
        .stamp(tsMs, nonceB64)
        .bytes();
}

} // namespace

QByteArray AuthSigner::keysBundleFetchMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64)
{
    return requesterText(u"QUORVELL-KEYS-BUNDLE-FETCH-V1", requesterDeviceId, u"profile_id", profileId, tsMs, nonceB64);
}

QByteArray AuthSigner::keysFetchDeviceBundleMessage(
    const QString& requesterDeviceId, const QString& deviceId, int64_t tsMs, const QString& nonceB64)
{
    return requesterText(
        u"QUORVELL-KEYS-FETCH-DEVICE-BUNDLE-V1", requesterDeviceId, u"device_id", deviceId, tsMs, nonceB64);
}

QByteArray AuthSigner::keysDeviceSelfStatusMessage(const QString& deviceId, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-KEYS-DEVICE-SELF-STATUS-V1")
        .field(u"device_id", deviceId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::keysListDevicesMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64)
{
    return requesterText(u"QUORVELL-KEYS-LIST-DEVICES-V1", requesterDeviceId, u"profile_id", profileId, tsMs, nonceB64);
}

QByteArray AuthSigner::keysProfileSearchMessage(
    const QString& requesterDeviceId, const QString& query, int64_t tsMs, const QString& nonceB64)
{
    return requesterText(u"QUORVELL-KEYS-PROFILE-SEARCH-V1", requesterDeviceId, u"query", query, tsMs, nonceB64);
}

QByteArray AuthSigner::keysDeviceLookupMessage(
    const QString& requesterDeviceId, const QString& targetDeviceId, int64_t tsMs, const QString& nonceB64)
{
    return requesterText(
        u"QUORVELL-KEYS-DEVICE-LOOKUP-V1", requesterDeviceId, u"target_device_id", targetDeviceId, tsMs, nonceB64);
}

QByteArray AuthSigner::keysDeleteDeviceMessage(const QString& requesterDeviceId, const QString& profileId,
    const QString& targetDeviceId, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-KEYS-DELETE-DEVICE-V1")
        .field(u"requester_device_id", requesterDeviceId)
        .field(u"profile_id", profileId)
        .field(u"target_device_id", targetDeviceId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::keysPublishMessage(const QString& profileId, const QString& deviceId,
    const QString& identityKeyPubB64, const QString& signedPrekeyPubB64, const QString& signedPrekeySigB64,
    const QString& oneTimePrekeysSha256B64, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-KEYS-PUBLISH-V1")
        .field(u"profile_id", profileId)
        .field(u"device_id", deviceId)
        .field(u"identity_key_pub_b64", identityKeyPubB64)
        .field(u"signed_prekey_pub_b64", signedPrekeyPubB64)
        .field(u"signed_prekey_sig_b64", signedPrekeySigB64)
        .field(u"one_time_prekeys_sha256_b64", oneTimePrekeysSha256B64)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::keysRegisterMessage(const QString& profileId, const QString& deviceId,
    const QString& identityKeyPubB64, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-DEVICE-REGISTER-V1")
        .field(u"profile_id", profileId)
        .field(u"device_id", deviceId)
        .field(u"identity_key_pub_b64", identityKeyPubB64)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpBlobUploadMessage(const QString& deviceId, int64_t ttlSeconds,
    const QString& bodySha256B64, const QString& accessTokenSha256B64, int64_t tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-BLOB-UPLOAD-V1")
        .field(u"device_id", deviceId)
        .field(u"ttl_seconds", ttlSeconds)
        .field(u"body_sha256_b64", bodySha256B64)
        .field(u"access_token_sha256_b64", accessTokenSha256B64)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpBlobGetMessage(const QString& deviceId, const QString& blobId,
    const QString& accessTokenSha256B64, int64_t tsMs, const QString& nonceB64)
{
    CanonicalText text(u"QUORVELL-RELAY-HTTP-BLOB-GET-V1");
    text.field(u"device_id", deviceId).field(u"blob_id", blobId);
    if (!accessTokenSha256B64.isEmpty()) {
        text.field(u"access_token_sha256_b64", accessTokenSha256B64);
    }
    return text.stamp(tsMs, nonceB64).bytes();
}

} // namespace quorvell
