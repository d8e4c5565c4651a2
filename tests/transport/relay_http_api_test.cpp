// The relay HTTP API against a loopback relay whose routes verify every
// signature over the canonical text written out below, byte for byte: one
// golden row per operation (method, encoded path, headers, body with its key
// order, canonical text), then the failure paths.

#include "core/base64.h"
#include "crypto/primitives.h"
#include "transport/relay_http_api.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"

#include "support/fakes/relay_http_routes.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

const QString kDevice = QStringLiteral("dev-A");

enum class Signing { common, direct, none };

std::string digest(const std::string& text)
{
    return b64Encode(crypto::sha256(QByteArray::fromStdString(text))).toStdString();
}

class RelayHttpApiTest : public ::testing::Test {
protected:
    RelayHttpApiTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
        , routes(server)
        , identity(crypto::ed25519Generate())
    {
        rt.installPrefs();
        routes.addDevice(kDevice.toStdString(), identity.publicKey);
        api = makeApi(QStringLiteral("rb-9"));
    }

    std::unique_ptr<RelayHttpApi> makeApi(const QString& clientBuild, const QString& hardenedBuild = "828")
    {
        auto http = std::make_unique<SignedResponseClient>(
            rt.ctx, std::make_unique<ResilientHttpClient>(rt.ctx, hardenedBuild), [] { return TrustedResponseKeys{}; });
        auto seed = identity.clone();
        auto loader = [pair = std::make_shared<crypto::Ed25519KeyPair>(
                           std::move(seed))]() -> QCoro::Task<crypto::Ed25519KeyPair> { co_return pair->clone(); };
        // The base's own path is replaced by every operation's absolute path.
        return std::make_unique<RelayHttpApi>(rt.ctx, kDevice,
            QUrl(QString::fromStdString(server.baseUrl() + "/ignored/base/")), std::move(http), loader, clientBuild);
    }

    testsrv::RecordedRequest lastRequest() const
    {
        const auto all = server.requests();
        return all.empty() ? testsrv::RecordedRequest{} : all.back();
    }

    TestRuntime rt;
    testsrv::LoopbackServer server;
    RelayHttpRoutes routes;
    crypto::Ed25519KeyPair identity;
    std::unique_ptr<RelayHttpApi> api;
};

struct Golden {
    const char* name;
    QCoro::Task<void> (*call)(RelayHttpApi&);
    std::string method;
    std::string target; // path and query as sent
    std::string body; // exact bytes; empty: none
    std::string canonical; // up to the "ts_ms" line; empty for unsigned requests
    Signing signing;
    std::string answer;
};

const std::string kRoom = R"({"room":{"room_id":"r1"}})";
const std::string kMembership = R"({"room":{},"membership":{"profile_id":"p1"}})";
const std::string kCall = R"({"room":{},"call":{"call_id":"c1"}})";
const std::string kLink = R"({"invite_link":{"link_id":"l1"},"room":{}})";

std::string roomHead(const std::string& domain, const std::string& room = "r1")
{
    return domain + "\ndevice_id=dev-A\nroom_id=" + room + "\n";
}

const std::vector<Golden>& goldenTable()
{
    static const std::vector<Golden> rows = {
        // Accounts and devices.
        {"fetchActiveDevices",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.fetchActiveDevices(" prof 1 ", 3); }, "GET",
            "/v1/active_devices/dev-A/prof%201?min_build=3", "",
            "QUORVELL-RELAY-HTTP-ACTIVE-DEVICES-V1\ndevice_id=dev-A\nprofile_id=prof 1\n", Signing::direct,
            R"({"device_ids":["a"]})"},
        {"rebindDevice", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.rebindDevice(" old-1 "); }, "POST",
            "/v1/device/rebind", R"({"new_device_id":"dev-A","old_device_id":"old-1"})",
            "QUORVELL-RELAY-HTTP-REBIND-V1\nnew_device_id=dev-A\nold_device_id=old-1\n", Signing::common,
            R"({"moved":4})"},
        {"setPushToken off",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.setPushToken(false, " APNS ", "  "); }, "POST",
            "/v1/push/dev-A", R"({"token":"","platform":"apns","enabled":false})",
            "QUORVELL-RELAY-HTTP-PUSH-TOKEN-SET-V1\ndevice_id=dev-A\ntoken=\nplatform=apns\nenabled=0\npolicy_b64=\n",
            Signing::direct, "{}"},
        {"setPushToken on",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.setPushToken(true, "fcm", " tok ", " cG9s "); },
            "POST", "/v1/push/dev-A", R"({"token":"tok","platform":"fcm","enabled":true,"policy_b64":"cG9s"})",
            "QUORVELL-RELAY-HTTP-PUSH-TOKEN-SET-V1\ndevice_id=dev-A\ntoken=tok\nplatform=fcm\nenabled=1\npolicy_b64="
            "cG9s\n",
            Signing::direct, "{}"},
        {"listBlockedProfiles", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.listBlockedProfiles(); }, "GET",
            "/v1/blocks/dev-A", "", "QUORVELL-RELAY-HTTP-BLOCKS-LIST-V1\ndevice_id=dev-A\n", Signing::direct,
            R"({"blocked_profile_ids":[" p1 ","",3]})"},
        {"setProfileBlocked", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.setProfileBlocked(true, " p2 "); },
            "POST", "/v1/blocks/dev-A", R"({"blocked_profile_id":"p2","blocked":true})",
            "QUORVELL-RELAY-HTTP-BLOCKS-SET-V1\ndevice_id=dev-A\nblocked_profile_id=p2\nblocked=1\n", Signing::direct,
            "{}"},
        {"deleteProfileData",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                QStringList ids{QStringLiteral(" b"), QStringLiteral("a"), QStringLiteral("a"), QString()};
                co_await a.deleteProfileData(ids, " prof ");
            },
            "POST", "/v1/profile/delete", R"({"profile_id":"prof","device_ids":["a","b"]})",
            "QUORVELL-RELAY-HTTP-PROFILE-DELETE-V1\ndevice_id=dev-A\nprofile_id=prof\ndevice_ids=a,b\n",
            Signing::common, R"({"ok":true})"},
        {"submitSupport", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.submitSupport("Y3Q=", " pk ", "t-1"); },
            "POST", "/v1/support", R"({"ticket_id":"t-1","reply_pubkey_b64":" pk ","ciphertext_b64":"Y3Q="})",
            "QUORVELL-RELAY-HTTP-SUPPORT-SUBMIT-V1\ndevice_id=dev-A\nticket_id=t-1\nreply_pubkey_b64= pk \n",
            Signing::common, "{}"},
        {"supportRepliesWithState",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.supportRepliesWithState(42); }, "GET",
            "/v1/support/replies?from=42", "", "QUORVELL-RELAY-HTTP-SUPPORT-REPLIES-V1\ndevice_id=dev-A\nfrom=42\n",
            Signing::common, R"({"replies":[]})"},
        {"getIceConfig", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getIceConfig(); }, "GET",
            "/v1/ice/dev-A", "", "QUORVELL-RELAY-HTTP-ICE-CONFIG-V1\ndevice_id=dev-A\n", Signing::direct, "{}"},
        {"getCallSession", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getCallSession(" att ", " call "); },
            "GET", "/v1/call-session/dev-A/call/att", "",
            "QUORVELL-RELAY-HTTP-CALL-SESSION-V1\ndevice_id=dev-A\ncall_id=call\ncall_attempt_id=att\n",
            Signing::direct, "{}"},
        {"postTransportReport",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                Json report = Json::object();
                report["build"] = 1;
                report["a"] = "b";
                co_await a.postTransportReport(report);
            },
            "POST", "/v1/transport/report", R"({"build":1,"a":"b"})", "", Signing::none, "{}"},
        {"healthStatus", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.healthStatus(); }, "GET",
            "/health?client_protocol_version=1", "", "", Signing::none, R"({"status":"ok"})"},

        // Rooms and memberships.
        {"createRoom", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.createRoom(" r/1 ", "Title "); }, "POST",
            "/v1/rooms", R"({"room_id":"r/1","title":"Title "})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CREATE-V1", "r/1") + "title=Title \n", Signing::common, kRoom},
        {"createRoom topic", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.createRoom("r2", "T", " parent "); },
            "POST", "/v1/rooms", R"({"room_id":"r2","title":"T","parent_room_id":"parent"})",
            roomHead("FWSVPZZD-FSOVM-JXFI-KWXE-RTBFPJ-VWFNH-Y0", "r2") + "parent_room_id=parent\ntitle=T\n",
            Signing::common, kRoom},
        {"getRoom", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getRoom(" r/1 x"); }, "GET",
            "/v1/rooms/r%2F1%20x", "", roomHead("QUORVELL-RELAY-HTTP-ROOM-GET-V1", "r/1 x"), Signing::common,
            R"({"room_id":"r/1 x"})"},
        {"fetchRoomMembersBuildAtLeast",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.fetchRoomMembersBuildAtLeast(7, "r1"); }, "GET",
            "/v1/rooms/r1?min_build=7", "", roomHead("QUORVELL-RELAY-HTTP-ROOM-GET-V1"), Signing::common,
            R"({"members_build_at_least":true})"},
        {"updateRoomProfile",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.updateRoomProfile("r1", " T ", " ", " h ", "", true);
            },
            "POST", "/v1/rooms/r1/profile",
            R"({"title":"T","description":null,"avatar_hash":"h","avatar_image_b64":null,"clear_avatar":true})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-PROFILE-UPDATE-V2")
                + "title=T\ndescription=\navatar_hash=h\navatar_image_b64=\nclear_avatar=true\n",
            Signing::common, kRoom},
        {"updateRoomSettings V1",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                RelayRoomSettings s;
                s.reactionsMode = QStringLiteral(" selected ");
                s.allowMedia = false;
                s.allowChangeTag = true;
                s.slowModeSeconds = 30;
                s.chatHistoryVisible = true;
                co_await a.updateRoomSettings("r1", s);
            },
            "POST", "/v1/rooms/r1/settings",
            R"({"reactions_mode":"selected","allow_text":true,"allow_media":false,"allow_add_members":true,)"
            R"("allow_pin_messages":true,"allow_change_group_info":true,"allow_change_tag":true,)"
            R"("join_approval_required":false,"slow_mode_seconds":30,"chat_history_visible":true})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-SETTINGS-UPDATE-V1")
                + "reactions_mode=selected\nallow_text=1\nallow_media=0\nallow_add_members=1\nallow_pin_messages=1\n"
                  "allow_change_group_info=1\nallow_change_tag=1\njoin_approval_required=0\nslow_mode_seconds=30\n"
                  "chat_history_visible=1\n",
            Signing::common, kRoom},
        {"updateRoomSettings V2",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                RelayRoomSettings s;
                s.allowMembersCreateTopics = false;
                co_await a.updateRoomSettings("r1", s);
            },
            "POST", "/v1/rooms/r1/settings",
            R"({"reactions_mode":"all","allow_text":true,"allow_media":true,"allow_add_members":true,)"
            R"("allow_pin_messages":true,"allow_change_group_info":true,"allow_change_tag":false,)"
            R"("join_approval_required":false,"slow_mode_seconds":0,"chat_history_visible":false,)"
            R"("allow_members_create_topics":false})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-SETTINGS-UPDATE-V2")
                + "reactions_mode=all\nallow_text=1\nallow_media=1\nallow_add_members=1\nallow_pin_messages=1\n"
                  "allow_change_group_info=1\nallow_change_tag=0\njoin_approval_required=0\nslow_mode_seconds=0\n"
                  "chat_history_visible=0\nallow_members_create_topics=0\n",
            Signing::common, kRoom},
        {"setRoomPinnedMessage",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.setRoomPinnedMessage("r1", std::nullopt); }, "POST",
            "/v1/rooms/r1/pinned-message", R"({"message_id":null})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-PINNED-MESSAGE-SET-V1") + "message_id=\n", Signing::common, kRoom},
        {"setRoomMemberTag", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.setRoomMemberTag("r1", " vip "); },
            "POST", "/v1/rooms/r1/member-tag", R"({"tag":"vip"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-MEMBER-TAG-SET-V1") + "tag=vip\n", Signing::common, kMembership},
        {"upsertRoomMembership",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.upsertRoomMembership("r1", "p1", "active", "member");
            },
            "POST", "/v1/rooms/r1/members",
            R"({"profile_id":"p1","status":"active","role":"member","source_link_id":null})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-MEMBERS-UPSERT-V1")
                + "profile_id=p1\nstatus=active\nrole=member\nsource_link_id=\n",
            Signing::common, kMembership},
        {"listRoomMembers", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.listRoomMembers("r1"); }, "GET",
            "/v1/rooms/r1/members", "", roomHead("QUORVELL-RELAY-HTTP-ROOM-MEMBERS-LIST-V1"), Signing::common, kRoom},
        {"leaveRoom", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.leaveRoom("r1"); }, "POST",
            "/v1/rooms/r1/leave", "{}", roomHead("QUORVELL-RELAY-HTTP-ROOM-LEAVE-V1"), Signing::common, kMembership},
        {"transferRoomOwnership",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.transferRoomOwnership("r1", " p2 "); }, "POST",
            "/v1/rooms/r1/transfer-ownership", R"({"next_owner_profile_id":"p2"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-TRANSFER-OWNERSHIP-V1") + "next_owner_profile_id=p2\n", Signing::common,
            R"({"room":{},"previous_owner_membership":{},"next_owner_membership":{}})"},
        {"deleteRoom", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.deleteRoom("r1"); }, "POST",
            "/v1/rooms/r1/delete", "{}", roomHead("QUORVELL-RELAY-HTTP-ROOM-DELETE-V1"), Signing::common, kRoom},
        {"unbanRoomMember", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.unbanRoomMember("r1", "p 3"); },
            "POST", "/v1/rooms/r1/members/p%203/unban", "{}",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-MEMBER-UNBAN-V1") + "profile_id=p 3\n", Signing::common, kMembership},

        // Group calls.
        {"getRoomCall", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getRoomCall("r1"); }, "GET",
            "/v1/rooms/r1/call?media_contract=room_media_e2ee_v1", "", roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-GET-V1"),
            Signing::common, kRoom},
        {"getRoomCallE2eeReadiness",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getRoomCallE2eeReadiness("r1"); }, "GET",
            "/v1/rooms/r1/call/e2ee_readiness", "", roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-GET-V1"), Signing::common,
            "{}"},
        {"joinRoomCall",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.joinRoomCall("r1", " VIDEO ", true, " room_media_e2ee_v1 ");
            },
            "POST", "/v1/rooms/r1/call",
            R"({"media_type":"video","supports_video":true,"supports_screen_share":true,"muted":false,)"
            R"("deafened":false,"video_enabled":true,"screen_share_enabled":false,"media_contract":"room_media_e2ee_v1"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-JOIN-V1")
                + "media_type=video\nsupports_video=1\nsupports_screen_share=1\nmuted=0\ndeafened=0\nvideo_enabled=1\n"
                  "screen_share_enabled=0\n",
            Signing::common, kCall},
        {"joinRoomCall audio",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.joinRoomCall("r1", "screen", false); }, "POST",
            "/v1/rooms/r1/call",
            R"({"media_type":"audio","supports_video":true,"supports_screen_share":true,"muted":false,)"
            R"("deafened":false,"video_enabled":false,"screen_share_enabled":false})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-JOIN-V1")
                + "media_type=audio\nsupports_video=1\nsupports_screen_share=1\nmuted=0\ndeafened=0\nvideo_enabled=0\n"
                  "screen_share_enabled=0\n",
            Signing::common, kCall},
        {"leaveRoomCall", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.leaveRoomCall("r1", "c1"); }, "POST",
            "/v1/rooms/r1/call/c1/leave", "{}", roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-LEAVE-V1") + "call_id=c1\n",
            Signing::common, kCall},
        {"endRoomCall", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.endRoomCall("r1", "c1"); }, "POST",
            "/v1/rooms/r1/call/c1/end", "{}", roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-END-V1") + "call_id=c1\n",
            Signing::common, kCall},
        {"removeRoomCallParticipant",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.removeRoomCallParticipant("r1", "c1", " d2 "); },
            "POST", "/v1/rooms/r1/call/c1/participants/d2/remove", "{}",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-PARTICIPANT-REMOVE-V1") + "call_id=c1\nparticipant_device_id=d2\n",
            Signing::common, kCall},
        {"updateOwnRoomCallParticipant",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.updateOwnRoomCallParticipant("r1", "c1", true, false, true, false, true, false);
            },
            "POST", "/v1/rooms/r1/call/c1/self",
            R"({"reconnecting":true,"muted":false,"deafened":true,"video_enabled":false,"screen_share_enabled":true,)"
            R"("speaking":false})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-SELF-UPDATE-V1")
                + "call_id=c1\nreconnecting=1\nmuted=0\ndeafened=1\nvideo_enabled=0\nscreen_share_enabled=1\nspeaking="
                  "0\n",
            Signing::common, kCall},
        {"getRoomCallMedia", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getRoomCallMedia("r1", "c1", " "); },
            "GET", "/v1/rooms/r1/call/c1/media", "",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-MEDIA-GET-V1") + "call_id=c1\n", Signing::common, "{}"},
        {"getRoomCallMedia contract",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.getRoomCallMedia("r1", "c1", "room_media_v1"); },
            "GET", "/v1/rooms/r1/call/c1/media?media_contract=room_media_v1", "",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-MEDIA-GET-V1") + "call_id=c1\n", Signing::common, "{}"},
        {"joinRoomCallMedia",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.joinRoomCallMedia("r1", "c1", "room_media_v1", true, false, true);
            },
            "POST", "/v1/rooms/r1/call/c1/media/join",
            R"({"publish_audio":true,"publish_video":false,"publish_screen_share":true,"subscribe_all":true,)"
            R"("media_contract":"room_media_v1"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-CALL-MEDIA-JOIN-V1")
                + "call_id=c1\npublish_audio=1\npublish_video=0\npublish_screen_share=1\nsubscribe_all=1\n",
            Signing::common, R"({"media":{}})"},

        // Invites, admission and broadcast.
        {"createRoomInviteLink",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.createRoomInviteLink("r1", " member ", std::nullopt, std::nullopt, true);
            },
            "POST", "/v1/rooms/r1/invite-links",
            R"({"expires_at_ms":null,"max_uses":null,"requires_approval":true,"allowed_role":"member"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-INVITE-LINKS-CREATE-V1")
                + "expires_at_ms=\nmax_uses=\nrequires_approval=1\nallowed_role=member\n",
            Signing::common, kLink},
        {"createRoomInviteLink limits",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                co_await a.createRoomInviteLink("r1", "guest", 1700000000000, 5, false);
            },
            "POST", "/v1/rooms/r1/invite-links",
            R"({"expires_at_ms":1700000000000,"max_uses":5,"requires_approval":false,"allowed_role":"guest"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-INVITE-LINKS-CREATE-V1")
                + "expires_at_ms=1700000000000\nmax_uses=5\nrequires_approval=0\nallowed_role=guest\n",
            Signing::common, kLink},
        {"listRoomInviteLinks", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.listRoomInviteLinks("r1"); },
            "GET", "/v1/rooms/r1/invite-links", "", roomHead("QUORVELL-RELAY-HTTP-ROOM-INVITE-LINKS-LIST-V1"),
            Signing::common, kRoom},
        {"setRoomInviteLinkRevoked",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.setRoomInviteLinkRevoked("r1", "l1"); }, "POST",
            "/v1/rooms/r1/invite-links/l1/revoke", R"({"revoked":true})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-INVITE-LINK-REVOKE-V1") + "link_id=l1\nrevoked=1\n", Signing::common,
            kLink},
        {"previewRoomInvite", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.previewRoomInvite(" slug "); },
            "GET", "/v1/room-invites/slug", "",
            "QUORVELL-RELAY-HTTP-ROOM-INVITE-PREVIEW-V1\ndevice_id=dev-A\nslug=slug\n", Signing::common,
            R"({"room":{},"invite_link":{}})"},
        {"redeemRoomInvite", [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.redeemRoomInvite("slug"); }, "POST",
            "/v1/room-invites/slug/redeem", "{}",
            "QUORVELL-RELAY-HTTP-ROOM-INVITE-REDEEM-V1\ndevice_id=dev-A\nslug=slug\n", Signing::common,
            R"({"room":{},"membership":{},"invite_link":{}})"},
        {"admitRoomMessage",
            [](RelayHttpApi& a) -> QCoro::Task<void> { co_await a.admitRoomMessage(" r1 ", " m1 ", " TEXT "); }, "POST",
            "/v1/rooms/r1/message-admissions", R"({"message_id":"m1","kind":"text"})",
            roomHead("QUORVELL-RELAY-HTTP-ROOM-MESSAGE-ADMISSION-V1") + "message_id=m1\nkind=text\n", Signing::common,
            kRoom},
        {"broadcastRoomWire",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                QStringList to{QStringLiteral("dev-z"), QStringLiteral("dev-b")};
                co_await a.broadcastRoomWire("r1", "m1", "Y2lwaGVy", to, QStringLiteral(" {\"a\":1} "));
            },
            "POST", "/v1/rooms/r1/broadcast",
            R"({"msg_id":"m1","ciphertext_b64":"Y2lwaGVy","recipients":["dev-z","dev-b"],"ttl_seconds":604800,)"
            R"("transport_meta_json":" {\"a\":1} "})",
            "QUORVELL-RELAY-ROOM-BROADCAST-V1\nfrom_device_id=dev-A\nroom_id=r1\nmsg_id=m1\nciphertext_sha256_b64="
                + digest("Y2lwaGVy") + "\nrecipients_sha256_b64=" + digest("dev-b\ndev-z")
                + "\nttl_seconds=604800\ndeliver_at_ms=0\ntransport_meta_json={\"a\":1}\n",
            Signing::common, R"({"accepted":["dev-b"]})"},
        {"broadcastRoomWire no meta",
            [](RelayHttpApi& a) -> QCoro::Task<void> {
                QStringList to{QStringLiteral("d1")};
                co_await a.broadcastRoomWire("r1", "m2", "eA==", to);
            },
            "POST", "/v1/rooms/r1/broadcast",
            R"({"msg_id":"m2","ciphertext_b64":"eA==","recipients":["d1"],"ttl_seconds":604800})",
            "QUORVELL-RELAY-ROOM-BROADCAST-V1\nfrom_device_id=dev-A\nroom_id=r1\nmsg_id=m2\nciphertext_sha256_b64="
                + digest("eA==") + "\nrecipients_sha256_b64=" + digest("d1")
                + "\nttl_seconds=604800\ndeliver_at_ms=0\ntransport_meta_json=\n",
            Signing::common, R"({"accepted":[]})"},
    };
    return rows;
}

// Index of the first header of that name, or -1.
int headerIndex(const testsrv::RecordedRequest& req, const std::string& name)
{
    for (size_t i = 0; i < req.headers.size(); ++i) {
        if (QByteArray::fromStdString(req.headers[i].first).compare(name, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

TEST_F(RelayHttpApiTest, EveryOperationSendsItsGoldenRequest)
{
    for (const Golden& g : goldenTable()) {
        SCOPED_TRACE(g.name);
        const std::string path = g.target.substr(0, g.target.find('?'));
        if (g.signing == Signing::none) {
            routes.answer(g.method, path, 200, g.answer);
        } else {
            routes.expectSigned(g.method, path, g.canonical, 200, g.answer);
        }
        const size_t before = server.requestCount();
        try {
            runTask(g.call(*api));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw: " << e.what();
        }
        ASSERT_EQ(server.requestCount(), before + 1);
        const auto req = lastRequest();
        EXPECT_EQ(req.method, g.method);
        EXPECT_EQ(req.target, g.target);
        EXPECT_EQ(req.body, g.body);
        if (!g.body.empty()) {
            EXPECT_EQ(req.header("content-type"), "application/json");
        }
        const int device = headerIndex(req, "x-quorvell-device-id");
        if (g.signing == Signing::none) {
            EXPECT_EQ(device, -1);
            EXPECT_FALSE(req.hasHeader("x-quorvell-signature-b64"));
            EXPECT_EQ(req.header("x-quorvell-client-build"), "828") << "the hardened client's own build";
            continue;
        }
        // The four signed headers in their order; the relay client's build
        // on the common path, the hardened client's own on direct requests.
        const int ts = headerIndex(req, "x-quorvell-ts-ms");
        const int nonce = headerIndex(req, "x-quorvell-nonce-b64");
        const int sig = headerIndex(req, "x-quorvell-signature-b64");
        EXPECT_TRUE(device >= 0 && device < ts && ts < nonce && nonce < sig);
        EXPECT_EQ(req.header("x-quorvell-device-id"), "dev-A");
        EXPECT_EQ(req.header("x-quorvell-client-build"), g.signing == Signing::common ? "rb-9" : "828");
    }
    EXPECT_TRUE(routes.refusals().empty()) << routes.refusals().front();
}

TEST_F(RelayHttpApiTest, TheRelayRefusesAWrongCanonicalText)
{
    // The verifier is strict: a text that differs in one line is refused.
    routes.expectSigned("POST", "/v1/rooms/r1/leave", roomHead("QUORVELL-RELAY-HTTP-ROOM-LEAVE-V2"));
    try {
        runTask(api->leaveRoom("r1"));
        ADD_FAILURE() << "no failure";
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.message(), "bad_signature");
        EXPECT_EQ(e.text(), "Relay room leave failed HTTP 401: bad_signature");
    }
}

namespace {

HttpResponse answerOf(int status, QByteArray body, QByteArray type = "application/json")
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!type.isEmpty()) {
        r.headers.append({"content-type", type});
    }
    return r;
}

} // namespace

TEST(RelayHttpDecode, FailuresCarryTheRelaysMessageOrTheTrimmedBody)
{
    struct Case {
        int status;
        QByteArray body;
        QByteArray type;
        const char* message;
    };
    const Case cases[] = {
        {403, R"({"message":"   ","code":"forbidden"})", "application/json", "HTTP 403"},
        {500, " plain oops \n", "text/plain", "plain oops"},
        {409, R"( {"message":5} )", "application/json", R"({"message":5})"},
        {404, R"({"code":"not_member","message":" not a member "})", "application/json", "not a member"},
        {502, "", "", "HTTP 502"},
        {400, "[1]", "application/json", "HTTP 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        try {
            RelayHttpApi::_decodeRelayJsonBody(QStringLiteral("Relay room get"), answerOf(c.status, c.body, c.type));
            ADD_FAILURE() << "no failure";
        } catch (const RelayHttpException& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.body(), QString::fromUtf8(c.body)) << "the whole body is kept for the callers' codes";
            EXPECT_EQ(e.text(), QStringLiteral("Relay room get failed HTTP %1: %2").arg(c.status).arg(c.message));
        }
    }
}

TEST(RelayHttpDecode, SuccessBodiesMustBeJsonObjects)
{
    EXPECT_EQ(RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, R"({"a":1})")).at("a"), 1);
    try {
        RelayHttpApi::_decodeRelayJsonBody("L", answerOf(201, "[1,2]"));
        ADD_FAILURE();
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.message(), "Unexpected response body");
        EXPECT_EQ(e.status(), 201);
        EXPECT_EQ(e.body(), QStringLiteral("[1,2]"));
    }
    EXPECT_THROW(RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, "")), nlohmann::json::parse_error);
    // Bytes that are not UTF-8 are refused, never replaced and read.
    EXPECT_THROW(RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, "{\"a\":\"\xff\"}")), std::runtime_error);
    // Latin-1 when the type names no JSON and no charset.
    EXPECT_EQ(
        RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, "{\"a\":\"\xe9\"}", "text/plain")).at("a"), "\xc3\xa9");

    const RelayHttpException statusless(
        QStringLiteral("Relay room call media join"), "missing media session in response");
    EXPECT_EQ(statusless.text(), "Relay room call media join failed: missing media session in response");
}

TEST(RelayHttpDecode, AuthFailureHints)
{
    EXPECT_TRUE(relayAuthFailureHint(401, "bad TIMESTAMP").startsWith(u" \u2014 the device clock is off"));
    EXPECT_TRUE(relayAuthFailureHint(401, "Unknown Device").startsWith(u" \u2014 the server does not know"));
    EXPECT_TRUE(relayAuthFailureHint(401, "nonce and signature").startsWith(u" \u2014 the device signature"));
    EXPECT_EQ(relayAuthFailureHint(401, "nonce reused"), u" \u2014 the request was replayed or arrived twice.");
    EXPECT_EQ(relayAuthFailureHint(401, "other"), "");
    EXPECT_EQ(relayAuthFailureHint(403, "timestamp"), "");
}

TEST(RelayHttpDecode, MediaContractQuery)
{
    const QUrl base(QStringLiteral("https://relay.test/v1/rooms/r/call/c/media?x=1&media_contract=old"));
    EXPECT_EQ(RelayHttpApi::_withMediaContract(base, " ").toString(), base.toString());
    const QUrl u = RelayHttpApi::_withMediaContract(base, " room_media_e2ee_v1 ");
    EXPECT_EQ(u.query(), "x=1&media_contract=room_media_e2ee_v1");
}

TEST_F(RelayHttpApiTest, OperationsThatSendNothing)
{
    EXPECT_EQ(runTask(api->fetchActiveDevices("  ")), std::nullopt);
    EXPECT_EQ(runTask(api->rebindDevice(" dev-A ")), 0);
    EXPECT_EQ(runTask(api->rebindDevice("  ")), 0);
    runTask(api->setPushToken(true, "apns", "  "));
    runTask(api->setProfileBlocked(true, " "));
    EXPECT_EQ(runTask(api->fetchRoomMembersBuildAtLeast(0, "r1")), std::nullopt);
    try {
        runTask(api->getCallSession("att", "  "));
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_EQ(e.text(), "Relay call session requires non-empty call identifiers");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RelayHttpApiTest, DirectOperationsReportTheirOwnFailures)
{
    // Active devices never throw: a failed answer or a bad body is logged.
    routes.expectSigned("GET", "/v1/active_devices/dev-A/p1", "", 500, "{}");
    routes.answer("GET", "/v1/active_devices/dev-A/p2", 200, R"({"device_ids":"nope","profile_id":5})");
    EXPECT_EQ(runTask(api->fetchActiveDevices("p1")), std::nullopt); // refused: 401 from the strict route
    EXPECT_EQ(rt.countLog("active_devices_http_error"), 1);
    EXPECT_EQ(runTask(api->fetchActiveDevices("p2")), std::nullopt);
    EXPECT_EQ(rt.countLog("active_devices_fetch_fail"), 1);
    EXPECT_EQ(rt.countLog("RelayJsonTypeError"), 1);

    // The push token names the clock when the relay says "timestamp" in any case.
    routes.answer("POST", "/v1/push/dev-A", 401, "TIMESTAMP out of window", "text/plain");
    try {
        runTask(api->setPushToken(false, "apns", ""));
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_TRUE(e.text().startsWith(
            u"Relay push token set failed: Relay push token set failed: HTTP 401 \u2014 the device clock is off"))
            << e.what();
    }
    routes.answer("GET", "/v1/blocks/dev-A", 503, "");
    try {
        runTask(api->listBlockedProfiles());
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_EQ(e.text(), "Relay blocks list failed: Relay blocks list failed: HTTP 503");
    }
    routes.answer("GET", "/v1/ice/dev-A", 200, "[]");
    try {
        runTask(api->getIceConfig());
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_TRUE(e.text().startsWith(u"Relay ice config failed: ")) << e.what();
    }

    // Health: 426 is a verdict to read, 404 means unreachable.
    routes.answer("GET", "/health", 426, R"({"status":"ok","min_client_protocol_version":2})");
    EXPECT_TRUE(runTask(api->healthStatus()).reachable);
    routes.answer("GET", "/health", 404, "{}");
    EXPECT_FALSE(runTask(api->healthStatus()).reachable);
    routes.answer("POST", "/v1/transport/report", 500, "{}");
    EXPECT_FALSE(runTask(api->postTransportReport(Json::object())));
}

TEST_F(RelayHttpApiTest, ResultsAreReadFromTheAnswers)
{
    routes.answer("GET", "/v1/blocks/dev-A", 200, R"({"blocked_profile_ids":[" p1 ","",3,"p2"]})");
    EXPECT_EQ(runTask(api->listBlockedProfiles()), QStringList({"p1", "p2"}));
    routes.answer("POST", "/v1/rooms/r1/broadcast", 200, R"({"accepted":[" d1",2,"d2"]})");
    const QStringList to{QStringLiteral("d1"), QStringLiteral("d2")};
    EXPECT_EQ(runTask(api->broadcastRoomWire("r1", "m", "eA==", to)), (std::set<QString>{" d1", "d2"}));
    routes.answer("POST", "/v1/rooms/r1/broadcast", 200, R"({})");
    EXPECT_TRUE(runTask(api->broadcastRoomWire("r1", "m", "eA==", to)).empty());
    routes.answer("POST", "/v1/device/rebind", 200, R"({"moved":3.9})");
    EXPECT_EQ(runTask(api->rebindDevice("old")), 3);
    routes.answer("POST", "/v1/profile/delete", 200, R"({"ok":1})");
    EXPECT_FALSE(runTask(api->deleteProfileData({}, "p"))) << "only JSON true counts";
    routes.answer("GET", "/v1/rooms/r1", 200, R"({"members_build_at_least":"yes"})");
    EXPECT_EQ(runTask(api->fetchRoomMembersBuildAtLeast(5, "r1")), std::nullopt);
    routes.answer("POST", "/v1/rooms/r1/call/c1/media/join", 200, R"({"ok":true})");
    try {
        runTask(api->joinRoomCallMedia("r1", "c1", "", true, false, false));
        ADD_FAILURE();
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.text(), "Relay room call media join failed: missing media session in response");
        EXPECT_FALSE(e.status().has_value());
    }
}

// The relay may answer a join with the contract it wants. Stepping down
// from end-to-end encrypted media would silently drop frame encryption, so
// that answer becomes a typed failure the call screen shows, never a retry.
TEST_F(RelayHttpApiTest, ContractMismatchNeverStepsDownFromEndToEndEncryption)
{
    routes.answer("POST", "/v1/rooms/r1/call/c1/media/join", 409,
        R"({"code":"conflict","message":"room_call_contract_mismatch:room_media_v1, call is plain"})");
    try {
        runTask(api->joinRoomCallMedia("r1", "c1", "room_media_e2ee_v1", true, false, false));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch& e) {
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(e.relayContract(), "room_media_v1");
        EXPECT_TRUE(e.isDowngrade());
        EXPECT_EQ(e.retryContract(), std::nullopt);
        EXPECT_TRUE(e.userMessage().contains(u"not end-to-end encrypted"));
    }
    // Asked for plain media, told to use encrypted media: worth one retry.
    routes.answer("POST", "/v1/rooms/r1/call", 409, "room_call_contract_mismatch:room_media_e2ee_v1", "text/plain");
    try {
        runTask(api->joinRoomCall("r1", "audio", false));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch& e) {
        EXPECT_EQ(e.requestedContract(), "room_media_v1");
        EXPECT_FALSE(e.isDowngrade());
        EXPECT_EQ(e.retryContract(), QStringLiteral("room_media_e2ee_v1"));
    }
    // An unknown contract is shown, not tried.
    routes.answer("GET", "/v1/rooms/r1/call/c1/media", 409, R"({"message":"room_call_contract_mismatch:sfu_v9"})");
    try {
        runTask(api->getRoomCallMedia("r1", "c1", ""));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch& e) {
        EXPECT_EQ(e.retryContract(), std::nullopt);
    }
    // A 409 without the marker stays a plain relay failure.
    routes.answer("POST", "/v1/rooms/r1/call", 409, R"({"message":"busy"})");
    try {
        runTask(api->joinRoomCall("r1", "audio", false));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch&) {
        ADD_FAILURE() << "not a contract mismatch";
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.message(), "busy");
    }
}
