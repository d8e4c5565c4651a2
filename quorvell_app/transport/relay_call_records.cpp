#include "transport/relay_call_records.h"

#include "transport/relay_json.h"
#include "transport/transport_util_p.h"

#include <nlohmann/json.hpp>

namespace quorvell {

namespace {

using transport_util::m;

QString textOr(const Json& obj, const char* key, const char* fallback)
{
    QString t = _jsonString(m(obj, key));
    return t.isEmpty() ? QString::fromLatin1(fallback) : t;
}

std::vector<RelayRoomCallParticipant> participantsOf(const Json& obj)
{
    std::vector<RelayRoomCallParticipant> out;
    for (const Json* item : relayObjectList(m(obj, "participants"))) {
        out.push_back(RelayRoomCallParticipant::fromJson(*item));
    }
    return out;
}

std::optional<RelayRoomCallParticipant> selfOf(const Json& obj)
{
    const Json* self = relayOptionalObject(obj, "self_participant");
    return self == nullptr ? std::nullopt : std::optional(RelayRoomCallParticipant::fromJson(*self));
}

} // namespace

RelayRoomCall RelayRoomCall::fromJson(const Json& o)
{
    RelayRoomCall c;
    c.callId = _jsonString(m(o, "call_id"));
    c.state = textOr(o, "state", "active");
    c.mediaType = textOr(o, "media_type", "audio");
    c.createdByProfileId = _jsonString(m(o, "created_by_profile_id"));
    c.createdByDeviceId = _jsonString(m(o, "created_by_device_id"));
    c.stateVersion = relayInt(m(o, "state_version"));
    c.startedAtMs = relayInt(m(o, "started_at_ms"));
    c.updatedAtMs = relayInt(m(o, "updated_at_ms"));
    c.endedAtMs = _parseNullableInt(m(o, "ended_at_ms"));
    c.expiresAtMs = relayInt(m(o, "expires_at_ms"));
    c.mediaContract = textOr(o, "media_contract", kRoomMediaV1);
    (void)_jsonString(m(o, "room_id"));
    return c;
}

RelayRoomCallParticipant RelayRoomCallParticipant::fromJson(const Json& o)
{
    RelayRoomCallParticipant p;
    p.profileId = _jsonString(m(o, "profile_id"));
    p.deviceId = _jsonString(m(o, "device_id"));
    p.joinState = textOr(o, "join_state", "joined");
    p.supportsVideo = _jsonBool(m(o, "supports_video"));
    p.supportsScreenShare = _jsonBool(m(o, "supports_screen_share"));
    p.muted = _jsonBool(m(o, "muted"));
    p.deafened = _jsonBool(m(o, "deafened"));
    p.videoEnabled = _jsonBool(m(o, "video_enabled"));
    p.screenShareEnabled = _jsonBool(m(o, "screen_share_enabled"));
    p.speaking = _jsonBool(m(o, "speaking"));
    p.joinedAtMs = relayInt(m(o, "joined_at_ms"));
    p.leftAtMs = _parseNullableInt(m(o, "left_at_ms"));
    p.updatedAtMs = relayInt(m(o, "updated_at_ms"));
    (void)_jsonString(m(o, "call_id"));
    (void)_jsonString(m(o, "room_id"));
    return p;
}

RelayRoomCallSnapshot RelayRoomCallSnapshot::fromJson(const Json& o)
{
    RelayRoomCallSnapshot s;
    s.exists = _jsonBool(m(o, "exists"));
    s.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    if (const Json* call = relayOptionalObject(o, "call")) {
        s.call = RelayRoomCall::fromJson(*call);
    }
    s.participants = participantsOf(o);
    s.selfParticipant = selfOf(o);
    return s;
}

RelayRoomCallMutationResult RelayRoomCallMutationResult::fromJson(const Json& o)
{
    RelayRoomCallMutationResult r;
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    r.call = RelayRoomCall::fromJson(relayRequiredObject(o, "call"));
    r.participants = participantsOf(o);
    r.selfParticipant = selfOf(o);
    return r;
}

RelayRoomCallE2eeReadiness RelayRoomCallE2eeReadiness::fromJson(const Json& o)
{
    (void)_parseNullableInt(m(o, "min_build"));
    return {relayTextList(m(o, "members_without_capable_device"))};
}

QString toText(RelayRoomCallMediaBackendKind v)
{
    return v == RelayRoomCallMediaBackendKind::livekit ? QStringLiteral("RelayRoomCallMediaBackendKind.livekit")
                                                       : QStringLiteral("RelayRoomCallMediaBackendKind.unavailable");
}

QString toText(RelayRoomCallMediaCapabilityState v)
{
    switch (v) {
    case RelayRoomCallMediaCapabilityState::runtimeReady:
        return QStringLiteral("RelayRoomCallMediaCapabilityState.runtimeReady");
    case RelayRoomCallMediaCapabilityState::sessionAuthReady:
        return QStringLiteral("RelayRoomCallMediaCapabilityState.sessionAuthReady");
    case RelayRoomCallMediaCapabilityState::bootstrapOnly:
        break;
    }
    return QStringLiteral("RelayRoomCallMediaCapabilityState.bootstrapOnly");
}

QString toText(RelayRoomCallMediaTopology)
{
    return QStringLiteral("RelayRoomCallMediaTopology.centralized");
}

RelayRoomCallMediaBackendKind parseRelayRoomCallMediaBackendKind(const QString& text)
{
    return text.trimmed().toLower() == u"livekit" ? RelayRoomCallMediaBackendKind::livekit
                                                  : RelayRoomCallMediaBackendKind::unavailable;
}

RelayRoomCallMediaCapabilityState parseRelayRoomCallMediaCapabilityState(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == u"session_auth_ready") {
        return RelayRoomCallMediaCapabilityState::sessionAuthReady;
    }
    if (t == u"runtime_ready") {
        return RelayRoomCallMediaCapabilityState::runtimeReady;
    }
    return RelayRoomCallMediaCapabilityState::bootstrapOnly;
}

RelayRoomCallMediaBackend RelayRoomCallMediaBackend::fromJson(const Json& o)
{
    RelayRoomCallMediaBackend b;
    b.kind = parseRelayRoomCallMediaBackendKind(_jsonString(m(o, "kind")));
    b.url = relayOptionalText(m(o, "url"));
    b.roomName = relayOptionalText(m(o, "room_name"));
    b.participantIdentity = relayOptionalText(m(o, "participant_identity"));
    b.accessToken = relayOptionalText(m(o, "access_token"));
    b.accessTokenExpiresAtMs = _parseNullableInt(m(o, "access_token_expires_at_ms"));
    return b;
}

RelayRoomCallMediaSignalDescriptor RelayRoomCallMediaSignalDescriptor::fromJson(const Json& o)
{
    (void)_jsonString(m(o, "transport_kind"));
    return {relayInt(m(o, "descriptor_version"))};
}

RelayRoomCallMediaParticipant RelayRoomCallMediaParticipant::fromJson(const Json& o)
{
    RelayRoomCallMediaParticipant p;
    p.profileId = _jsonString(m(o, "profile_id"));
    p.deviceId = _jsonString(m(o, "device_id"));
    p.joinState = textOr(o, "join_state", "joined");
    p.isSelf = _jsonBool(m(o, "is_self"));
    p.supportsVideo = _jsonBool(m(o, "supports_video"));
    p.supportsScreenShare = _jsonBool(m(o, "supports_screen_share"));
    p.muted = _jsonBool(m(o, "muted"));
    p.deafened = _jsonBool(m(o, "deafened"));
    p.videoEnabled = _jsonBool(m(o, "video_enabled"));
    p.screenShareEnabled = _jsonBool(m(o, "screen_share_enabled"));
    p.speaking = _jsonBool(m(o, "speaking"));
    p.publishAudio = _jsonBool(m(o, "publish_audio"));
    p.publishVideo = _jsonBool(m(o, "publish_video"));
    p.publishScreenShare = _jsonBool(m(o, "publish_screen_share"));
    p.receiveAudio = _jsonBool(m(o, "receive_audio"));
    p.receiveVideo = _jsonBool(m(o, "receive_video"));
    p.receiveScreenShare = _jsonBool(m(o, "receive_screen_share"));
    p.updatedAtMs = relayInt(m(o, "updated_at_ms"));
    if (const Json* e = m(o, "e2ee_capable"); e != nullptr && e->is_boolean()) {
        p.e2eeCapable = e->get<bool>();
    }
    return p;
}

std::optional<RelayRoomCallMediaParticipant> RelayRoomCallMediaSession::selfParticipant() const
{
    for (const auto& p : participants) {
        if (p.isSelf) {
            return p;
        }
    }
    return std::nullopt;
}

bool RelayRoomCallMediaSession::hasSessionAuthority() const
{
    return capabilityState == RelayRoomCallMediaCapabilityState::sessionAuthReady
        || capabilityState == RelayRoomCallMediaCapabilityState::runtimeReady || backend.hasAccessToken();
}

RelayRoomCallMediaSession RelayRoomCallMediaSession::fromJson(const Json& o)
{
    RelayRoomCallMediaSession s;
    s.roomId = _jsonString(m(o, "room_id"));
    s.callId = _jsonString(m(o, "call_id"));
    s.sessionId = _jsonString(m(o, "session_id"));
    if (s.sessionId.isEmpty()) {
        s.sessionId = s.callId;
    }
    s.contractVersion = textOr(o, "contract_version", kRoomMediaV1);
    (void)_jsonString(m(o, "topology"));
    s.capabilityState = parseRelayRoomCallMediaCapabilityState(_jsonString(m(o, "capability_state")));
    s.mediaType = textOr(o, "media_type", "audio");
    s.stateVersion = relayInt(m(o, "state_version"));
    s.selfProfileId = _jsonString(m(o, "self_profile_id"));
    s.selfDeviceId = _jsonString(m(o, "self_device_id"));
    for (const Json* item : relayObjectList(m(o, "participants"))) {
        s.participants.push_back(RelayRoomCallMediaParticipant::fromJson(*item));
    }
    s.participantCount
        = _parseNullableInt(m(o, "participant_count")).value_or(static_cast<int64_t>(s.participants.size()));
    s.publishVideoSupported = _jsonBool(m(o, "publish_video_supported"));
    s.publishScreenShareSupported = _jsonBool(m(o, "publish_screen_share_supported"));
    s.subscribeAllSupported = _jsonBool(m(o, "subscribe_all_supported"));
    if (const Json* b = relayOptionalObject(o, "backend")) {
        s.backend = RelayRoomCallMediaBackend::fromJson(*b);
    }
    if (const Json* sig = relayOptionalObject(o, "signal")) {
        s.signal = RelayRoomCallMediaSignalDescriptor::fromJson(*sig);
    } else {
        s.signal.descriptorVersion = s.stateVersion;
    }
    if (const Json* ice = relayOptionalObject(o, "ice")) {
        s.ice = CallIceConfigSnapshot::fromJson(*ice);
    }
    return s;
}

} // namespace quorvell
