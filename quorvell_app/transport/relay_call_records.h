#pragma once

// A room's group call as the relay coordinates it: the call record, its
// participants and the media session on the forwarding media server.

#include "core/json_fwd.h"
#include "models/call_ice_config.h"
#include "transport/relay_room_records.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// Media contracts of a room call.
inline constexpr const char* kRoomMediaV1 = "room_media_v1";
inline constexpr const char* kRoomMediaE2eeV1 = "room_media_e2ee_v1";

struct RelayRoomCall {
    QString callId;
    QString state = QStringLiteral("active");
    QString mediaType = QStringLiteral("audio");
    QString createdByProfileId;
    QString createdByDeviceId;
    int64_t stateVersion = 0;
    int64_t startedAtMs = 0;
    int64_t updatedAtMs = 0;
    std::optional<int64_t> endedAtMs;
    int64_t expiresAtMs = 0;
    QString mediaContract = QString::fromLatin1(kRoomMediaV1);

    bool isActive() const { return state == u"active" && !endedAtMs.has_value(); }
    static RelayRoomCall fromJson(const Json& obj);
};

struct RelayRoomCallParticipant {
    QString profileId;
    QString deviceId;
    QString joinState = QStringLiteral("joined");
    bool supportsVideo = false;
    bool supportsScreenShare = false;
    bool muted = false;
    bool deafened = false;
    bool videoEnabled = false;
    bool screenShareEnabled = false;
    bool speaking = false;
    int64_t joinedAtMs = 0;
    std::optional<int64_t> leftAtMs;
    int64_t updatedAtMs = 0;

    static RelayRoomCallParticipant fromJson(const Json& obj);
};

struct RelayRoomCallSnapshot {
    bool exists = false;
    RelayRoom room;
    std::optional<RelayRoomCall> call;
    std::vector<RelayRoomCallParticipant> participants;
    std::optional<RelayRoomCallParticipant> selfParticipant;

    static RelayRoomCallSnapshot fromJson(const Json& obj);
};

struct RelayRoomCallMutationResult {
    RelayRoom room;
    RelayRoomCall call;
    std::vector<RelayRoomCallParticipant> participants;
    std::optional<RelayRoomCallParticipant> selfParticipant;

    RelayRoomCallSnapshot snapshot() const { return {true, room, call, participants, selfParticipant}; }
    static RelayRoomCallMutationResult fromJson(const Json& obj);
};

struct RelayRoomCallE2eeReadiness {
    QStringList membersWithoutCapableDevice;
    static RelayRoomCallE2eeReadiness fromJson(const Json& obj);
};

enum class RelayRoomCallMediaBackendKind { livekit, unavailable };
enum class RelayRoomCallMediaCapabilityState { bootstrapOnly, runtimeReady, sessionAuthReady };
enum class RelayRoomCallMediaTopology { centralized };

QString toText(RelayRoomCallMediaBackendKind v);
QString toText(RelayRoomCallMediaCapabilityState v);
QString toText(RelayRoomCallMediaTopology v);
RelayRoomCallMediaBackendKind parseRelayRoomCallMediaBackendKind(const QString& text);
RelayRoomCallMediaCapabilityState parseRelayRoomCallMediaCapabilityState(const QString& text);

struct RelayRoomCallMediaBackend {
    RelayRoomCallMediaBackendKind kind = RelayRoomCallMediaBackendKind::unavailable;
    std::optional<QString> url;
    std::optional<QString> roomName;
    std::optional<QString> participantIdentity;
    // Issued by the relay at run time; only handed to the media-server client.
    std::optional<QString> accessToken;
    std::optional<int64_t> accessTokenExpiresAtMs;

    bool isConfigured() const
    {
        return kind != RelayRoomCallMediaBackendKind::unavailable && url && !url->trimmed().isEmpty();
    }
    bool hasAccessToken() const { return accessToken && !accessToken->trimmed().isEmpty(); }
    static RelayRoomCallMediaBackend fromJson(const Json& obj);
};

struct RelayRoomCallMediaSignalDescriptor {
    int64_t descriptorVersion = 0;
    static RelayRoomCallMediaSignalDescriptor fromJson(const Json& obj);
};

struct RelayRoomCallMediaParticipant {
    QString profileId;
    QString deviceId;
    QString joinState = QStringLiteral("joined");
    bool isSelf = false;
    bool supportsVideo = false;
    bool supportsScreenShare = false;
    bool muted = false;
    bool deafened = false;
    bool videoEnabled = false;
    bool screenShareEnabled = false;
    bool speaking = false;
    bool publishAudio = false;
    bool publishVideo = false;
    bool publishScreenShare = false;
    bool receiveAudio = false;
    bool receiveVideo = false;
    bool receiveScreenShare = false;
    int64_t updatedAtMs = 0;
    std::optional<bool> e2eeCapable;

    bool isJoined() const { return joinState == u"joined" || joinState == u"reconnecting"; }
    static RelayRoomCallMediaParticipant fromJson(const Json& obj);
};

struct RelayRoomCallMediaSession {
    QString roomId;
    QString callId;
    QString sessionId;
    QString contractVersion = QString::fromLatin1(kRoomMediaV1);
    RelayRoomCallMediaTopology topology = RelayRoomCallMediaTopology::centralized;
    RelayRoomCallMediaCapabilityState capabilityState = RelayRoomCallMediaCapabilityState::bootstrapOnly;
    QString mediaType = QStringLiteral("audio");
    int64_t stateVersion = 0;
    QString selfProfileId;
    QString selfDeviceId;
    int64_t participantCount = 0;
    bool publishVideoSupported = false;
    bool publishScreenShareSupported = false;
    bool subscribeAllSupported = false;
    RelayRoomCallMediaBackend backend;
    RelayRoomCallMediaSignalDescriptor signal;
    CallIceConfigSnapshot ice;
    std::vector<RelayRoomCallMediaParticipant> participants;

    std::optional<RelayRoomCallMediaParticipant> selfParticipant() const;
    bool hasSessionAuthority() const;
    static RelayRoomCallMediaSession fromJson(const Json& obj);
};

} // namespace quorvell
