#pragma once

// Plays the account's phone for a linking computer: answers a link request
// with a decision or a sync bundle carried, as the phone sends them, in an
// encrypted attachment. The blob store is in memory; the attachment's
// content is sealed under a fresh file key, so the computer's download step
// really decrypts what it reads.

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "crypto/content_crypto_provider.h"
#include "devices/desktop_link_flow.h"
#include "devices/desktop_link_sync.h"
#include "models/payload_events_v1.h"

#include <QHash>
#include <QUuid>

#include <sodium.h>

#include <stdexcept>

namespace quorvell::test {

class LinkPhoneFixture {
public:
    static constexpr const char* kPhoneDeviceId = "phone-device-1";
    static constexpr const char* kAccountProfileId = "account-profile-1";
    static constexpr const char* kServerBinding = "keys=https://keys.example:443;relay=https://relay.example:443";

    LinkPhoneFixture()
    {
        QByteArray key(32, '\0');
        randombytes_buf(key.data(), key.size());
        contentKeyB64 = QString::fromLatin1(b64Encode(key));
        QByteArray secret(32, '\0');
        randombytes_buf(secret.data(), secret.size());
        profileSecretB64 = QString::fromLatin1(b64Encode(secret));
    }

    // The bundle a phone writes for this request.
    Json syncBundle(const DesktopLinkRequest& request) const
    {
        Json b = Json::object();
        b["request_id"] = toStd(request.requestId);
        b["request_nonce"] = toStd(request.requestNonce);
        b["target_profile_id"] = toStd(request.targetProfileId);
        b["target_device_id"] = toStd(request.targetDeviceId);
        b["profile_id"] = kAccountProfileId;
        b["profile_secret_b64"] = toStd(profileSecretB64);
        b["crypto_key_b64"] = toStd(contentKeyB64);
        b["server_binding"] = kServerBinding;
        b["sender_device_id"] = kPhoneDeviceId;
        b["settings"] = Json{{"dark_mode", true}, {"my_nickname", "  Ann  "},
            {"profile_gallery_paths", Json::array({"a.png", "  ", "b.png"})}};
        b["pending_import"]
            = Json{{"contacts", Json::array({Json{{"profile_id", "friend-1"}, {"display_name", "F"}}})}};
        return b;
    }

    Json decision(const DesktopLinkRequest& request, const char* verdict) const
    {
        return Json{{"request_id", toStd(request.requestId)}, {"request_nonce", toStd(request.requestNonce)},
            {"target_profile_id", toStd(request.targetProfileId)}, {"target_device_id", toStd(request.targetDeviceId)},
            {"decision", verdict}};
    }

    // The attachment event that carries the bytes; the blob is kept here.
    AttachmentEventV1 attach(const QByteArray& plaintext, const char* mime)
    {
        QByteArray fileKey(32, '\0');
        randombytes_buf(fileKey.data(), fileKey.size());
        auto cipher
            = CryptoFactory::fromKey(SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(fileKey.constData())));
        AttachmentEventV1 att;
        att.eventId = QUuid::createUuid().toString(QUuid::Id128);
        att.blobId = QUuid::createUuid().toString(QUuid::Id128);
        att.fileKeyB64 = QString::fromLatin1(b64Encode(fileKey));
        att.mime = QString::fromLatin1(mime);
        att.sizeBytes = plaintext.size();
        _blobs.insert(att.blobId, cipher->encrypt(plaintext));
        return att;
    }

    AttachmentEventV1 attachJson(const Json& value, const char* mime) { return attach(dumpJsonBytes(value), mime); }

    // The computer's download step: fetch the blob and open it.
    QByteArray download(const AttachmentEventV1& att) const
    {
        if (!_blobs.contains(att.blobId)) {
            throw std::runtime_error("blob not found");
        }
        const auto key = b64Decode(att.fileKeyB64);
        auto cipher
            = CryptoFactory::fromKey(SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(key->constData())));
        return cipher->decrypt(_blobs.value(att.blobId));
    }

    QString contentKeyB64;
    QString profileSecretB64;

private:
    QHash<QString, QByteArray> _blobs;
};

} // namespace quorvell::test
