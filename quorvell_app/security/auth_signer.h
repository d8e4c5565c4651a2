#pragma once

// Signing of authenticated server requests with the device's Ed25519
// identity key. A request is signed over a canonical text: a domain line,
// then one "name=value" line per field in the operation's fixed order, ending
// with "ts_ms" and "nonce_b64". Values go in verbatim (no quoting, no
// escaping): the server rebuilds the same text from the request's fields.

#include "core/json_fwd.h"
#include "crypto/primitives.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace quorvell {

// Builds one canonical text line by line.
class CanonicalText {
public:
    explicit CanonicalText(QStringView domain);
    CanonicalText& field(QStringView name, QStringView value);
    CanonicalText& field(QStringView name, int64_t value);
    // "1" or "0" (a separate name: a text literal would convert to bool).
    CanonicalText& flag(QStringView name, bool value);
    // The closing "ts_ms" and "nonce_b64" lines of a request text.
    CanonicalText& stamp(int64_t tsMs, QStringView nonceB64);
    QByteArray bytes() const { return _text.toUtf8(); }

private:
    QString _text;
};

class AuthSigner {
public:
    // Standard base64 of the Ed25519 signature over `message` (88 characters).
    static QString signEd25519B64(const crypto::Ed25519KeyPair& identity, QByteArrayView message);
    // 16 fresh secure random bytes in standard base64 (24 characters).
    static QString randomNonceB64();
    // Standard base64 of SHA-256 over the bytes (44 characters).
    static QString sha256B64(QByteArrayView bytes);
    static QString sha256B64Text(const QString& text) { return sha256B64(QByteArrayView(text.toUtf8())); }
    // Digest of a key publication's one-time prekeys: sorted by "prekey_id",
    // each as an 8-byte big-endian id, the UTF-8 of "prekey_pub_b64" and a
    // line feed. Throws std::invalid_argument when an id is not a number.
    static QString keysPublishMessageOtkHashB64(const Json& prekeys);

    // The relay WebSocket greeting.
    static QByteArray relayHelloMessage(const QString& deviceId, const QString& nonceB64, int64_t tsMs);

    // Key-server requests. Each ends with "ts_ms" and "nonce_b64".
    static QByteArray keysBundleFetchMessage(
        const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysFetchDeviceBundleMessage(
        const QString& requesterDeviceId, const QString& deviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysDeviceSelfStatusMessage(const QString& deviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysListDevicesMessage(
        const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysDeviceLookupMessage(
        const QString& requesterDeviceId, const QString& targetDeviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysDeleteDeviceMessage(const QString& requesterDeviceId, const QString& profileId,
        const QString& targetDeviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysPublishMessage(const QString& profileId, const QString& deviceId,
        const QString& identityKeyPubB64, const QString& signedPrekeyPubB64, const QString& signedPrekeySigB64,
        const QString& oneTimePrekeysSha256B64, int64_t tsMs, const QString& nonceB64);
    // Signs the server's challenge: nonceB64 is the challenge nonce.
    static QByteArray keysRegisterMessage(const QString& profileId, const QString& deviceId,
        const QString& identityKeyPubB64, int64_t tsMs, const QString& nonceB64);

    // Blob-server requests under the relay's HTTP base.
    static QByteArray relayHttpBlobUploadMessage(const QString& deviceId, int64_t ttlSeconds,
        const QString& bodySha256B64, const QString& accessTokenSha256B64, int64_t tsMs, const QString& nonceB64);
    // accessTokenSha256B64 empty: no token line (a download without a token).
    static QByteArray relayHttpBlobGetMessage(const QString& deviceId, const QString& blobId,
        const QString& accessTokenSha256B64, int64_t tsMs, const QString& nonceB64);
};

} // namespace quorvell
