#include "transport/relay_http_golden.h"

#include "core/base64.h"
#include "crypto/primitives.h"

#include "support/coro_test.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace quorvell::test {

namespace {

std::string digest(const std::string& text)
{
    return b64Encode(crypto::sha256(QByteArray::fromStdString(text))).toStdString();
}

const std::string kRoom = R"({"room":{"room_id":"r1"}})";
const std::string kMembership = R"({"room":{},"membership":{"profile_id":"p1"}})";
const std::string kCall = R"({"room":{},"call":{"call_id":"c1"}})";
const std::string kLink = R"({"invite_link":{"link_id":"l1"},"room":{}})";

} // namespace

std::string roomHead(const std::string& domain, const std::string& room)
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
static int headerIndex(const testsrv::RecordedRequest& req, const std::string& name)
{
    for (size_t i = 0; i < req.headers.size(); ++i) {
        if (QByteArray::fromStdString(req.headers[i].first).compare(name, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void runGoldenTable(RelayHttpApi& api, testsrv::LoopbackServer& server, RelayHttpRoutes& routes)
{
    const auto lastRequest = [&server] {
        const auto all = server.requests();
        return all.empty() ? testsrv::RecordedRequest{} : all.back();
    };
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
            runTask(g.call(api));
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
        if (g.signing == Signing::direct && g.method == "POST") {
            EXPECT_LT(headerIndex(req, "content-type"), device) << "a direct write names its body type first";
        }
        EXPECT_EQ(req.header("x-quorvell-device-id"), "dev-A");
        EXPECT_EQ(req.header("x-quorvell-client-build"), g.signing == Signing::common ? "rb-9" : "828");
    }
    EXPECT_TRUE(routes.refusals().empty()) << routes.refusals().front();
}

} // namespace quorvell::test
