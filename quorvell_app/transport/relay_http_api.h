#pragma once

// The relay's signed JSON API over HTTP: accounts and devices, rooms and
// memberships, group calls, invites, message admission and room broadcast.
// Every request is signed with the device's Ed25519 identity key over the
// operation's canonical text (AuthSigner), sent with a 10-second limit, and
// its answer decoded into a result record or a RelayHttpException. The relay
// client holds one of these for its HTTP side.

#include "core/json_fwd.h"
#include "crypto/primitives.h"
#include "security/auth_signer.h"
#include "transport/http_message.h"
#include "transport/relay_call_records.h"
#include "transport/relay_http_records.h"
#include "transport/relay_json.h"
#include "transport/relay_room_records.h"
#include "transport/service_health_status.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace quorvell {

class RuntimeContext;
class SignedResponseClient;

// 409 "room_call_contract_mismatch:<contract>" on a call join or media
// request. The group-call layer shows it; it retries only with
// retryContract(), which never steps down from end-to-end encrypted media.
class RelayRoomCallContractMismatch : public RelayHttpException {
public:
    RelayRoomCallContractMismatch(const RelayHttpException& cause, QString requestedContract, QString relayContract);

    // The contract asked for ("room_media_v1" when none was named).
    const QString& requestedContract() const { return _requested; }
    // The contract the relay named (empty when the marker named none).
    const QString& relayContract() const { return _relay; }
    // The relay wants plain media for a call asked for end to end encrypted.
    bool isDowngrade() const;
    // The contract worth one retry: a known one that keeps (or adds)
    // end-to-end encryption; none otherwise.
    std::optional<QString> retryContract() const;
    // A sentence the call screen can show.
    QString userMessage() const;

    static constexpr const char* kMarker = "room_call_contract_mismatch:";
    // The contract named after the marker in a 409 body, or none.
    static std::optional<QString> contractIn(const QString& body);

private:
    QString _requested;
    QString _relay;
};

// " — <why>" for a 401 answer; "" otherwise.
QString relayAuthFailureHint(int status, const QString& body);

class RelayHttpApi {
public:
    using IdentityLoader = std::function<QCoro::Task<crypto::Ed25519KeyPair>()>;
    // (timestamp in ms, nonce) -> the operation's canonical text.
    using CanonicalBuilder = std::function<QByteArray(int64_t, const QString&)>;

    static constexpr int64_t kRequestTimeoutMs = 10'000;
    static constexpr int64_t kBroadcastTtlSeconds = 604'800;

    RelayHttpApi(RuntimeContext& ctx, QString deviceId, QUrl httpBaseUrl, std::shared_ptr<SignedResponseClient> http,
        IdentityLoader loadIdentityKeyPair, QString clientBuild = {});
    virtual ~RelayHttpApi();
    RelayHttpApi(const RelayHttpApi&) = delete;
    RelayHttpApi& operator=(const RelayHttpApi&) = delete;

    const QString& deviceId() const { return _deviceId; }
    const QUrl& httpBaseUrl() const { return _httpBaseUrl; }
    SignedResponseClient& http() { return *_http; }

    // Common request path.
    QCoro::Task<HttpHeaders> _signedRelayHeaders(CanonicalBuilder builder, HttpHeaders extraHeaders = {});
    QCoro::Task<Json> _postSignedJson(Json body, CanonicalBuilder builder, QString label, QUrl address);
    QCoro::Task<Json> _getSignedJson(CanonicalBuilder builder, QString label, QUrl address);
    static Json _decodeRelayJsonBody(const QString& label, const HttpResponse& response);
    [[noreturn]] static void _throwRelayHttpFailure(const QString& label, const HttpResponse& response);
    static QUrl _withMediaContract(const QUrl& address, const QString& contract);

    // Accounts and devices.
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> fetchActiveDevices(
        QString profileId, std::optional<int64_t> minBuild = std::nullopt);
    QCoro::Task<int64_t> rebindDevice(QString oldDeviceId);
    QCoro::Task<void> setPushToken(bool enabled, QString platform, QString token, QString policyB64 = {});
    QCoro::Task<QStringList> listBlockedProfiles();
    QCoro::Task<void> setProfileBlocked(bool blocked, QString profileId);
    QCoro::Task<bool> deleteProfileData(QStringList deviceIds, QString profileId);
    QCoro::Task<void> submitSupport(QString ciphertextB64, QString replyPubkeyB64, QString ticketId);
    QCoro::Task<RelaySupportReplies> supportRepliesWithState(int64_t fromMs);
    QCoro::Task<CallIceConfigSnapshot> getIceConfig();
    QCoro::Task<RelayCallSessionSnapshot> getCallSession(QString callAttemptId, QString callId);
    QCoro::Task<bool> postTransportReport(Json report);
    QCoro::Task<ServiceHealthStatus> healthStatus();

    // Rooms and memberships.
    QCoro::Task<RelayRoomCreateResult> createRoom(QString roomId, QString title, QString parentRoomId = {});
    QCoro::Task<RelayRoom> getRoom(QString roomId);
    QCoro::Task<std::optional<bool>> fetchRoomMembersBuildAtLeast(int64_t minBuild, QString roomId);
    QCoro::Task<RelayRoomStateMutationResult> updateRoomProfile(QString roomId, QString title, QString description,
        QString avatarHash, QString avatarImageB64, bool clearAvatar);
    QCoro::Task<RelayRoomStateMutationResult> updateRoomSettings(QString roomId, RelayRoomSettings settings);
    QCoro::Task<RelayRoomStateMutationResult> setRoomPinnedMessage(QString roomId, std::optional<QString> messageId);
    QCoro::Task<RelayRoomMembershipMutationResult> setRoomMemberTag(QString roomId, std::optional<QString> tag);
    QCoro::Task<RelayRoomMembershipMutationResult> upsertRoomMembership(
        QString roomId, QString profileId, QString status, QString role, std::optional<QString> sourceLinkId = {});
    QCoro::Task<RelayRoomMembersSnapshot> listRoomMembers(QString roomId);
    QCoro::Task<RelayRoomMembershipMutationResult> leaveRoom(QString roomId);
    QCoro::Task<RelayRoomOwnershipTransferResult> transferRoomOwnership(QString roomId, QString nextOwnerProfileId);
    QCoro::Task<RelayRoomDeleteResult> deleteRoom(QString roomId);
    QCoro::Task<RelayRoomMembershipMutationResult> unbanRoomMember(QString roomId, QString profileId);

    // Group calls.
    QCoro::Task<RelayRoomCallSnapshot> getRoomCall(QString roomId);
    QCoro::Task<RelayRoomCallE2eeReadiness> getRoomCallE2eeReadiness(QString roomId);
    QCoro::Task<RelayRoomCallMutationResult> joinRoomCall(
        QString roomId, QString mediaType, bool videoEnabled, QString mediaContract = {});
    QCoro::Task<RelayRoomCallMutationResult> leaveRoomCall(QString roomId, QString callId);
    QCoro::Task<RelayRoomCallMutationResult> endRoomCall(QString roomId, QString callId);
    QCoro::Task<RelayRoomCallMutationResult> removeRoomCallParticipant(
        QString roomId, QString callId, QString participantDeviceId);
    QCoro::Task<RelayRoomCallMutationResult> updateOwnRoomCallParticipant(QString roomId, QString callId,
        bool reconnecting, bool muted, bool deafened, bool videoEnabled, bool screenShareEnabled, bool speaking);
    QCoro::Task<RelayRoomCallMediaSession> getRoomCallMedia(QString roomId, QString callId, QString mediaContract);
    QCoro::Task<RelayRoomCallMediaSession> joinRoomCallMedia(QString roomId, QString callId, QString mediaContract,
        bool publishAudio, bool publishVideo, bool publishScreenShare);

    // Invites, message admission and broadcast.
    QCoro::Task<RelayRoomInviteLinkMutationResult> createRoomInviteLink(QString roomId, QString allowedRole,
        std::optional<int64_t> expiresAtMs, std::optional<int64_t> maxUses, bool requiresApproval);
    QCoro::Task<RelayRoomInviteLinksSnapshot> listRoomInviteLinks(QString roomId);
    QCoro::Task<RelayRoomInviteLinkMutationResult> setRoomInviteLinkRevoked(QString roomId, QString linkId);
    QCoro::Task<RelayRoomInvitePreview> previewRoomInvite(QString slug);
    QCoro::Task<RelayRoomInviteRedeemResult> redeemRoomInvite(QString slug);
    QCoro::Task<RelayRoomMessageAdmissionResult> admitRoomMessage(QString roomId, QString messageId, QString kind);
    QCoro::Task<std::set<QString>> broadcastRoomWire(QString roomId, QString messageId, QString ciphertextB64,
        QStringList recipients, std::optional<QString> transportMetaJson = std::nullopt);

protected:
    // An absolute path ("/v1/...", "/health") against the base address.
    QUrl _address(const QString& path) const;
    QCoro::Task<QString> _sign(QByteArray text);
    // Signed headers of a direct operation (no build header of its own).
    QCoro::Task<HttpHeaders> _directHeaders(CanonicalBuilder builder, bool jsonBody);
    QCoro::Task<HttpResponse> _send(QByteArray method, QUrl url, HttpHeaders headers, QByteArray body = {});
    QCoro::Task<HttpResponse> _postPushTokenSet(bool enabled, QString platform, QString token, QString policyB64);
    // Rethrows a contract mismatch on a call join or media request as its typed failure.
    static void _rethrowContractMismatch(const RelayHttpException& e, const QString& requestedContract);

    RuntimeContext& _ctx;
    QString _deviceId;
    QUrl _httpBaseUrl;
    QString _clientBuild;
    std::shared_ptr<SignedResponseClient> _http; // shared with the relay session's own requests
    IdentityLoader _loadIdentityKeyPair;
    std::optional<crypto::Ed25519KeyPair> _identityKeyPair;
};

} // namespace quorvell
