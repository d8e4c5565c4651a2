// Reading the relay's result records: defaults, the lenient readers and the
// shapes that must fail the whole record.

#include "core/json.h"
#include "transport/relay_call_records.h"
#include "transport/relay_http_records.h"
#include "transport/relay_json.h"
#include "transport/relay_room_records.h"

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

Json j(const char* text)
{
    return Json::parse(text);
}

} // namespace

TEST(RelayJsonReaders, Table)
{
    const Json v = j(R"({"s":" a ","n":null,"i":3,"f":-2.9,"t":true,"z":0,"txt":"1","l":[" x ","",null],"bad":[1]})");
    const auto at = [&v](const char* k) { return relayMember(v, k); };
    EXPECT_EQ(_jsonString(at("s")), "a");
    EXPECT_EQ(_jsonString(at("n")), "");
    EXPECT_EQ(_jsonString(at("missing")), "");
    EXPECT_THROW(_jsonString(at("i")), RelayJsonTypeError);
    EXPECT_TRUE(_jsonBool(at("t")));
    EXPECT_TRUE(_jsonBool(at("f")));
    EXPECT_FALSE(_jsonBool(at("z")));
    EXPECT_FALSE(_jsonBool(at("txt")));
    EXPECT_FALSE(_jsonBool(at("n")));
    EXPECT_EQ(_parseNullableInt(at("i")), 3);
    EXPECT_EQ(_parseNullableInt(at("f")), -2);
    EXPECT_EQ(_parseNullableInt(at("txt")), std::nullopt);
    EXPECT_EQ(_jsonStringList(at("n")), QStringList());
    EXPECT_THROW(_jsonStringList(at("l")), RelayJsonTypeError) << "a null element is not a text";
    EXPECT_THROW(_jsonStringList(at("bad")), RelayJsonTypeError);
    EXPECT_THROW(_jsonStringList(at("s")), RelayJsonTypeError);
    EXPECT_EQ(relayTextList(at("l")), QStringList{"x"});
}

TEST(RelayAccountRecords, ActiveDevicesCallSessionAndSupport)
{
    const auto a = RelayActiveDevicesSnapshot::fromJson(j(R"({"device_ids":[" d1 ",4,""],
        "devices":[{"device_id":" d1 ","last_signal_ms":12.7,"superseded":1},{"device_id":""},3,
                   {"device_id":"d2","superseded":true}],
        "filter_applied":1,"now_ms":"x","all_build_at_least":"yes"})"));
    EXPECT_EQ(a.deviceIds, QStringList{"d1"});
    ASSERT_EQ(a.devices.size(), 2u);
    EXPECT_EQ(a.devices[0].lastSignalMs, 12);
    EXPECT_FALSE(a.devices[0].superseded) << "only JSON true";
    EXPECT_TRUE(a.devices[1].superseded);
    EXPECT_TRUE(a.filterApplied);
    EXPECT_EQ(a.allBuildAtLeast, std::nullopt);
    EXPECT_THROW(RelayActiveDevicesSnapshot::fromJson(j(R"({"devices":[{"device_id":"d","last_signal_ms":"1"}]})")),
        RelayJsonTypeError);

    const auto s = RelayCallSessionSnapshot::fromJson(j(R"({"exists":true,"state":" ringing ","ended_at_ms":5})"));
    EXPECT_EQ(s.state, QStringLiteral("ringing"));
    EXPECT_TRUE(s.isEnded()) << "an end time ends it";
    EXPECT_FALSE(RelayCallSessionSnapshot::fromJson(j(R"({"state":null})")).isEnded());
    EXPECT_TRUE(RelayCallSessionSnapshot::fromJson(j(R"({"state":"ended"})")).isEnded());
    EXPECT_THROW(RelayCallSessionSnapshot::fromJson(j(R"({"peer_device_id":7})")), RelayJsonTypeError);

    const auto r = RelaySupportReplies::fromJson(j(R"({"support_cleared_at_ms":9.5,"replies":[{"a":1},2,{"b":2}]})"));
    EXPECT_EQ(r.clearedAtMs, 9);
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[1].at("b"), 2);
    EXPECT_THROW(RelaySupportReplies::fromJson(j(R"({"replies":{}})")), RelayJsonTypeError);
    EXPECT_THROW(RelaySupportReplies::fromJson(j(R"({"support_cleared_at_ms":"1"})")), RelayJsonTypeError);
}

TEST(RelayRoomRecords, RoomDefaultsAndSwitches)
{
    const RelayRoom empty = RelayRoom::fromJson(j("{}"));
    EXPECT_TRUE(empty.allowText && empty.allowMedia && empty.allowAddMembers && empty.allowPinMessages
        && empty.allowChangeGroupInfo);
    EXPECT_FALSE(empty.allowChangeTag || empty.joinApprovalRequired || empty.chatHistoryVisible
        || empty.allowMembersCreateTopics);
    EXPECT_EQ(empty.reactionsMode, "all");
    EXPECT_EQ(empty.kind, "room");

    const RelayRoom r = RelayRoom::fromJson(j(R"({"allow_text":null,"allow_change_tag":1,"kind":"Topic",
        "reactions_mode":"   ","description":"","pinned_message_id":" e1 ","slow_mode_seconds":30.9,"version":"2"})"));
    EXPECT_FALSE(r.allowText) << "present and null counts as false";
    EXPECT_TRUE(r.allowChangeTag);
    EXPECT_EQ(r.kind, "room");
    EXPECT_EQ(r.reactionsMode, "all");
    EXPECT_EQ(r.description, std::nullopt);
    EXPECT_EQ(r.pinnedMessageId, QStringLiteral("e1"));
    EXPECT_EQ(r.slowModeSeconds, 30);
    EXPECT_EQ(r.version, 0);
    EXPECT_EQ(RelayRoom::fromJson(j(R"({"kind":"topic"})")).kind, "topic");
    EXPECT_THROW(RelayRoom::fromJson(j(R"({"created_by_device_id":1})")), RelayJsonTypeError);

    const auto m = RelayRoomMembership::fromJson(j(R"({"tag":"","source_link_id":"   ","status":"left"})"));
    EXPECT_EQ(m.tag, std::nullopt);
    EXPECT_EQ(m.sourceLinkId, std::nullopt);
    EXPECT_EQ(m.status, "left");
}

TEST(RelayRoomRecords, RequiredObjectsFailTheRead)
{
    EXPECT_THROW(RelayRoomOwnershipTransferResult::fromJson(j(R"({"room":{},"previous_owner_membership":{}})")),
        RelayJsonTypeError);
    EXPECT_THROW(
        RelayRoomDeleteResult::fromJson(j(R"({"room":{},"deleted_profile_ids":["a",1]})")), RelayJsonTypeError);
    EXPECT_EQ(RelayRoomDeleteResult::fromJson(j(R"({"room":{},"deleted_profile_ids":[" a ",""]})")).deletedProfileIds,
        QStringList{"a"});
}

TEST(RelayInviteRecords, LinksPreviewsAndAdmissions)
{
    const auto link = RelayRoomInviteLink::fromJson(j(R"({"slug":"s","max_uses":5})"));
    EXPECT_EQ(link.useCount, 0);
    EXPECT_EQ(link.expiresAtMs, std::nullopt);
    EXPECT_EQ(link.maxUses, 5);

    const auto p = RelayRoomInvitePreview::fromJson(
        j(R"({"room":{},"invite_link":{},"requester_membership":[1],"availability":" revoked "})"));
    EXPECT_FALSE(p.requesterMembership.has_value());
    EXPECT_EQ(p.availability, "revoked");
    EXPECT_THROW(RelayRoomInvitePreview::fromJson(j(R"({"room":{}})")), RelayJsonTypeError);
    EXPECT_THROW(RelayRoomInviteLinksSnapshot::fromJson(j(R"({"invite_links":[]})")), RelayJsonTypeError)
        << "the room is read, though not kept";

    const auto a = RelayRoomMessageAdmissionResult::fromJson(j(R"({"room":{}})"));
    EXPECT_EQ(a.admittedAtMs, 0);
    EXPECT_EQ(a.nextAllowedAtMs, std::nullopt);
}

TEST(RelayCallRecords, CallsParticipantsAndSnapshots)
{
    EXPECT_TRUE(RelayRoomCall::fromJson(j("{}")).isActive());
    EXPECT_FALSE(RelayRoomCall::fromJson(j(R"({"ended_at_ms":1})")).isActive());
    EXPECT_FALSE(RelayRoomCall::fromJson(j(R"({"state":"active","ended_at_ms":1})")).isActive());
    EXPECT_EQ(RelayRoomCall::fromJson(j("{}")).mediaContract, "room_media_v1");

    EXPECT_FALSE(RelayRoomCallSnapshot::fromJson(j(R"({"room":{},"call":null})")).call.has_value());
    EXPECT_FALSE(RelayRoomCallSnapshot::fromJson(j(R"({"room":{},"call":[]})")).call.has_value());
    EXPECT_THROW(RelayRoomCallMutationResult::fromJson(j(R"({"room":{},"call":null})")), RelayJsonTypeError);

    const auto result = RelayRoomCallMutationResult::fromJson(
        j(R"({"room":{"room_id":"r"},"call":{"call_id":"c"},"participants":[{"device_id":"d"},1]})"));
    const RelayRoomCallSnapshot snap = result.snapshot();
    EXPECT_TRUE(snap.exists);
    EXPECT_EQ(snap.call->callId, "c");
    ASSERT_EQ(snap.participants.size(), 1u);
    EXPECT_EQ(snap.participants[0].joinState, "joined");

    EXPECT_EQ(RelayRoomCallE2eeReadiness::fromJson(j(R"({"members_without_capable_device":[" p ",1,""]})"))
                  .membersWithoutCapableDevice,
        QStringList{"p"});
}

TEST(RelayCallRecords, MediaSessionDefaults)
{
    const auto s = RelayRoomCallMediaSession::fromJson(j(R"({"call_id":"c1","state_version":7,
        "participants":[{"is_self":true,"e2ee_capable":1},{"e2ee_capable":true,"join_state":"reconnecting"},"x"]})"));
    EXPECT_EQ(s.sessionId, "c1");
    EXPECT_EQ(s.participantCount, 2);
    EXPECT_EQ(s.contractVersion, "room_media_v1");
    EXPECT_EQ(s.backend.kind, RelayRoomCallMediaBackendKind::unavailable);
    EXPECT_FALSE(s.backend.isConfigured());
    EXPECT_EQ(s.signal.descriptorVersion, 7);
    EXPECT_EQ(s.ice.policy, CallNetworkPolicy::p2pPreferred);
    EXPECT_TRUE(s.ice.servers.empty());
    ASSERT_TRUE(s.selfParticipant().has_value());
    EXPECT_EQ(s.participants[0].e2eeCapable, std::nullopt) << "the number 1 is not a capability";
    EXPECT_EQ(s.participants[1].e2eeCapable, true);
    EXPECT_TRUE(s.participants[1].isJoined());
    EXPECT_FALSE(s.hasSessionAuthority());

    const auto t = RelayRoomCallMediaSession::fromJson(j(R"({"capability_state":" RUNTIME_READY ",
        "backend":{"kind":"LiveKit ","url":"  ","access_token":"tok"},"signal":{"descriptor_version":3},
        "ice":{"ice_servers":[{"urls":["turn:a"," ",null]}],"policy":"RELAY_ONLY"},"participant_count":9})"));
    EXPECT_EQ(t.capabilityState, RelayRoomCallMediaCapabilityState::runtimeReady);
    EXPECT_EQ(t.backend.kind, RelayRoomCallMediaBackendKind::livekit);
    EXPECT_FALSE(t.backend.isConfigured()) << "a blank address";
    EXPECT_EQ(t.signal.descriptorVersion, 3);
    EXPECT_EQ(t.ice.policy, CallNetworkPolicy::relayOnly);
    ASSERT_EQ(t.ice.servers.size(), 1u);
    EXPECT_EQ(t.ice.servers[0].urls, QStringList{"turn:a"});
    EXPECT_EQ(t.participantCount, 9);

    const auto u = RelayRoomCallMediaSession::fromJson(
        j(R"({"capability_state":"warming","backend":{"access_token":" tok "}})"));
    EXPECT_EQ(u.capabilityState, RelayRoomCallMediaCapabilityState::bootstrapOnly);
    EXPECT_TRUE(u.hasSessionAuthority()) << "a token gives authority";
    EXPECT_EQ(toText(u.capabilityState), "RelayRoomCallMediaCapabilityState.bootstrapOnly");
}
