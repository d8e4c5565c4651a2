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
#include <QStringList>

#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <optional>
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

// The room settings a relay settings update carries, in the order signed.
struct RelayRoomSettings {
    QString reactionsMode = QStringLiteral("all");
    bool allowText = true;
    bool allowMedia = true;
    bool allowAddMembers = true;
    bool allowPinMessages = true;
    bool allowChangeGroupInfo = true;
    bool allowChangeTag = false;
    bool joinApprovalRequired = false;
    int64_t slowModeSeconds = 0;
    bool chatHistoryVisible = false;
    // Given: the V2 text with its own line and body key.
    std::optional<bool> allowMembersCreateTopics;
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

    // Relay HTTP requests. Each ends with "ts_ms" and "nonce_b64".
    static QByteArray relayHttpSendMessage(const QString& fromDeviceId, const QString& toDeviceId, const QString& msgId,
        const QString& ciphertextB64, int64_t ttlSeconds, const QString& transportMetaJson, int64_t tsMs,
        const QString& nonceB64);
    static QByteArray relayHttpAckMessage(const QString& deviceId, int64_t seq, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpPendingMessage(
        const QString& deviceId, int64_t fromSeq, int64_t limit, int64_t tsMs, const QString& nonceB64);
    // msgIds are joined with "," in the order given.
    static QByteArray relayHttpPendingCheckMessage(const QString& deviceId, const QString& toDeviceId,
        const QStringList& msgIds, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpCancelScheduledMessage(const QString& deviceId, const QString& toDeviceId,
        const QString& msgId, int64_t tsMs, const QString& nonceB64);

    // Key-server requests. Each ends with "ts_ms" and "nonce_b64".
    static QByteArray keysBundleFetchMessage(
        const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysFetchDeviceBundleMessage(
        const QString& requesterDeviceId, const QString& deviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysDeviceSelfStatusMessage(const QString& deviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysListDevicesMessage(
        const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
    static QByteArray keysProfileSearchMessage(
        const QString& requesterDeviceId, const QString& query, int64_t tsMs, const QString& nonceB64);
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

    // Relay HTTP requests. Each starts with device_id (the own device) unless
    // named otherwise and ends with "ts_ms" and "nonce_b64".
    static QByteArray relayHttpActiveDevicesMessage(
        const QString& deviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRebindMessage(
        const QString& newDeviceId, const QString& oldDeviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpPushTokenSetMessage(const QString& deviceId, const QString& token,
        const QString& platform, bool enabled, const QString& policyB64, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpBlocksListMessage(const QString& deviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpBlocksSetMessage(
        const QString& deviceId, const QString& blockedProfileId, bool blocked, int64_t tsMs, const QString& nonceB64);
    // Trimmed, empties dropped, duplicates removed, sorted by code units.
    static QStringList _normalizedDeviceIds(const QStringList& deviceIds);
    static QByteArray relayHttpProfileDeleteMessage(const QString& deviceId, const QString& profileId,
        const QStringList& deviceIds, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpSupportSubmitMessage(const QString& deviceId, const QString& ticketId,
        const QString& replyPubkeyB64, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpSupportRepliesMessage(
        const QString& deviceId, int64_t fromMs, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpIceConfigMessage(const QString& deviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpCallSessionMessage(const QString& deviceId, const QString& callId,
        const QString& callAttemptId, int64_t tsMs, const QString& nonceB64);

    // Relay rooms and memberships.
    static QByteArray relayHttpRoomCreateMessage(
        const QString& deviceId, const QString& roomId, const QString& title, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCreateTopicMessage(const QString& deviceId, const QString& roomId,
        const QString& parentRoomId, const QString& title, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomGetMessage(
        const QString& deviceId, const QString& roomId, int64_t tsMs, const QString& nonceB64);
    // The one relay text that writes its boolean as "true" / "false".
    static QByteArray relayHttpRoomProfileUpdateMessage(const QString& deviceId, const QString& roomId,
        const QString& title, const QString& description, const QString& avatarHash, const QString& avatarImageB64,
        bool clearAvatar, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomSettingsUpdateMessage(const QString& deviceId, const QString& roomId,
        const RelayRoomSettings& settings, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomPinnedMessageSetMessage(const QString& deviceId, const QString& roomId,
        const QString& messageId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomMemberTagSetMessage(
        const QString& deviceId, const QString& roomId, const QString& tag, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomMembersUpsertMessage(const QString& deviceId, const QString& roomId,
        const QString& profileId, const QString& status, const QString& role, const QString& sourceLinkId, int64_t tsMs,
        const QString& nonceB64);
    static QByteArray relayHttpRoomMembersListMessage(
        const QString& deviceId, const QString& roomId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomLeaveMessage(
        const QString& deviceId, const QString& roomId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomTransferOwnershipMessage(const QString& deviceId, const QString& roomId,
        const QString& nextOwnerProfileId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomDeleteMessage(
        const QString& deviceId, const QString& roomId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomMemberUnbanMessage(const QString& deviceId, const QString& roomId,
        const QString& profileId, int64_t tsMs, const QString& nonceB64);

    // Relay group calls (the media contract is never signed).
    static QByteArray relayHttpRoomCallGetMessage(
        const QString& deviceId, const QString& roomId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallJoinMessage(const QString& deviceId, const QString& roomId,
        const QString& mediaType, bool supportsVideo, bool supportsScreenShare, bool muted, bool deafened,
        bool videoEnabled, bool screenShareEnabled, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallLeaveMessage(
        const QString& deviceId, const QString& roomId, const QString& callId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallEndMessage(
        const QString& deviceId, const QString& roomId, const QString& callId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallParticipantRemoveMessage(const QString& deviceId, const QString& roomId,
        const QString& callId, const QString& participantDeviceId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallSelfUpdateMessage(const QString& deviceId, const QString& roomId,
        const QString& callId, bool reconnecting, bool muted, bool deafened, bool videoEnabled, bool screenShareEnabled,
        bool speaking, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallMediaGetMessage(
        const QString& deviceId, const QString& roomId, const QString& callId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomCallMediaJoinMessage(const QString& deviceId, const QString& roomId,
        const QString& callId, bool publishAudio, bool publishVideo, bool publishScreenShare, bool subscribeAll,
        int64_t tsMs, const QString& nonceB64);

    // Relay room invites, message admission and broadcast.
    static QByteArray relayHttpRoomInviteLinksCreateMessage(const QString& deviceId, const QString& roomId,
        std::optional<int64_t> expiresAtMs, std::optional<int64_t> maxUses, bool requiresApproval,
        const QString& allowedRole, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomInviteLinksListMessage(
        const QString& deviceId, const QString& roomId, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomInviteLinkRevokeMessage(const QString& deviceId, const QString& roomId,
        const QString& linkId, bool revoked, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomInvitePreviewMessage(
        const QString& deviceId, const QString& slug, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomInviteRedeemMessage(
        const QString& deviceId, const QString& slug, int64_t tsMs, const QString& nonceB64);
    static QByteArray relayHttpRoomMessageAdmissionMessage(const QString& deviceId, const QString& roomId,
        const QString& messageId, const QString& kind, int64_t tsMs, const QString& nonceB64);
    // Signs digests: of the ciphertext text's UTF-8 bytes, and of the
    // recipients sorted by code units and joined by line feeds.
    static QByteArray relayHttpRoomBroadcastMessage(const QString& fromDeviceId, const QString& roomId,
        const QString& msgId, const QString& ciphertextB64, const QStringList& recipients, int64_t ttlSeconds,
        int64_t deliverAtMs, const QString& transportMetaJson, int64_t tsMs, const QString& nonceB64);
};

} // namespace quorvell
