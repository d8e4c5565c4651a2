#include "server_config/flag_families.h"

#include "config_test_signer.h"
#include "json_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvell {
namespace {

using test::ConfigSigner;

using test::j;

Json docWith(const char* block, const char* json)
{
    Json d = Json::object();
    d[block] = j(json);
    return d;
}

TEST(FlagFamilies, DefaultsWhenUnverifiedOrUnusable)
{
    const Json full = j(R"({"transport":{"enabled":false,"tor_enabled":true},"calls":{"group_calls_enabled":false},
                          "reliability":{},"prekeys":{"spk_rotate_days":3},"disappearing":"oops"})");
    EXPECT_EQ(TransportFlags::fromConfigResponse(full, false), TransportFlags::defaults());
    EXPECT_EQ(CallFlags::fromConfigResponse(full, false), CallFlags::defaults());
    EXPECT_EQ(ReliabilityFlags::fromConfigResponse(full, false), ReliabilityFlags::defaults());
    EXPECT_EQ(PrekeyFlags::fromConfigResponse(full, false), PrekeyFlags::defaults());
    // Verified but absent or not an object.
    EXPECT_EQ(DisappearingFlags::fromConfigResponse(full, true), DisappearingFlags::defaults());
    EXPECT_EQ(SupportConfig::fromConfigResponse(full, true), SupportConfig::defaults());

    const TransportFlags t = TransportFlags::defaults();
    EXPECT_TRUE(t.enabled);
    EXPECT_TRUE(t.reportEnabled);
    EXPECT_FALSE(t.torEnabled);
    EXPECT_EQ(PrekeyFlags::defaults().spkRotateDays, 7);
    EXPECT_EQ(DisappearingFlags::defaults().customMaxS, 2592000);
    EXPECT_TRUE(ReliabilityFlags::defaults().nackReceiptsEnabled);
    EXPECT_TRUE(ReliabilityFlags::defaults().convergenceResendEnabled);
    EXPECT_FALSE(SupportConfig::defaults().isUsable());
}

TEST(FlagFamilies, VerifiedValuesAreClamped)
{
    const CallFlags c = CallFlags::fromConfigResponse(
        docWith("calls", R"({"max_participants_e2ee":1,"key_switch_delay_ms":10000,"e2ee_create_percent":-5})"), true);
    EXPECT_EQ(c.maxParticipantsE2ee, 2);
    EXPECT_EQ(c.keySwitchDelayMs, 5000);
    EXPECT_EQ(c.e2eeCreatePercent, 0);

    const Rooms2Flags r = Rooms2Flags::fromConfigResponse(
        docWith(
            "rooms2", R"({"raw_broadcast_enabled":true,"big_room_members":100001,"big_room_min_build":1073741825})"),
        true);
    EXPECT_TRUE(r.rawBroadcastEnabled);
    EXPECT_EQ(r.bigRoomMembers, 100000);
    EXPECT_EQ(r.bigRoomMinBuild, 1073741824);

    const MultideviceFlags m = MultideviceFlags::fromConfigResponse(
        docWith("multidevice", R"({"ratchet_jump_desktop":30000,"companion_warn_days":400,"nack_v2_percent":12.9})"),
        true);
    EXPECT_EQ(m.ratchetJumpDesktop, 25000);
    EXPECT_EQ(m.companionWarnDays, 365);
    EXPECT_EQ(m.nackV2Percent, 12);

    const DisappearingFlags d = DisappearingFlags::fromConfigResponse(
        docWith("disappearing", R"({"send_enabled":true,"min_build":200000000,"custom_max_s":5,"send_share":1e300})"),
        true);
    EXPECT_EQ(d.minBuild, 100000000);
    EXPECT_EQ(d.customMaxS, 30);
    EXPECT_EQ(d.sendShare, 100);

    const PrekeyFlags p = PrekeyFlags::fromConfigResponse(
        docWith("prekeys", R"({"spk_rotate_days":91,"otk_hygiene_share":101})"), true);
    EXPECT_EQ(p.spkRotateDays, 90);
    EXPECT_EQ(p.otkHygieneShare, 100);

    EXPECT_EQ(
        TransportFlags::fromConfigResponse(docWith("transport", R"({"endpoints_version":-3})"), true).endpointsVersion,
        0);
    EXPECT_EQ(TransportFlags::fromConfigResponse(docWith("transport", R"({"endpoints_version":41.7})"), true)
                  .endpointsVersion,
        41);
}

TEST(FlagFamilies, TextFieldsOfServerAuthAndSupport)
{
    const ServerAuthFlags both = ServerAuthFlags::fromConfigResponse(
        docWith("server_auth", R"({"enforce_share":30,"relay_kid":"k1","relay_pub_b64":"cHVi"})"), true);
    EXPECT_EQ(both.relayKid, QStringLiteral("k1"));
    EXPECT_EQ(both.relayPubB64, QStringLiteral("cHVi"));
    EXPECT_EQ(both.enforceShare, 30);

    const ServerAuthFlags half
        = ServerAuthFlags::fromConfigResponse(docWith("server_auth", R"({"relay_kid":"k1","relay_pub_b64":""})"), true);
    EXPECT_TRUE(half.relayKid.isEmpty());
    EXPECT_TRUE(half.relayPubB64.isEmpty());

    const SupportConfig s = SupportConfig::fromConfigResponse(
        docWith("support", R"({"support_enabled":true,"support_pub_b64":"  k= "})"), true);
    EXPECT_EQ(s.supportPubB64, QStringLiteral("k="));
    EXPECT_TRUE(s.isUsable());
    EXPECT_EQ(s.toString(), QStringLiteral("SupportConfig(enabled: true, hasKey: true)"));
}

TEST(FlagFamilies, ReliabilityBlockListingOnlyNackSwitchesResendOff)
{
    const ReliabilityFlags r
        = ReliabilityFlags::fromConfigResponse(docWith("reliability", R"({"nack_receipts_enabled":true})"), true);
    EXPECT_TRUE(r.nackReceiptsEnabled);
    EXPECT_FALSE(r.convergenceResendEnabled);
    EXPECT_EQ(r.toString(), QStringLiteral("ReliabilityFlags(nack: true, convergenceResend: false)"));
}

// A value the server signed must be read as signed even when someone on the
// path strips it or changes its JSON type: the canonical text stays the same,
// so the signature still verifies, and a default must not come back.
TEST(FlagFamilies, StrippedOrRetypedSignedValuesKeepTheirSignedMeaning)
{
    ConfigSigner signer;
    const ConfigKeys keys = signer.keys();
    using Check = std::function<void(const Json& doc)>;
    struct Case {
        const char* name;
        const char* block;
        const char* signedJson;
        const char* field;
        std::optional<Json> replacement; // none: the field is removed
        Check check;
    };
    auto transport = [](const Json& d) { return TransportFlags::fromConfigResponse(d, true); };
    auto calls = [](const Json& d) { return CallFlags::fromConfigResponse(d, true); };
    auto disappearing = [](const Json& d) { return DisappearingFlags::fromConfigResponse(d, true); };
    auto prekeys = [](const Json& d) { return PrekeyFlags::fromConfigResponse(d, true); };
    const Case cases[] = {
        {"transport enabled stripped", "transport", R"({"enabled":false,"report_enabled":false,"issued_at_ms":1})",
            "enabled", std::nullopt, [&](const Json& d) { EXPECT_FALSE(transport(d).enabled); }},
        {"transport report retyped", "transport", R"({"enabled":false,"report_enabled":false,"issued_at_ms":1})",
            "report_enabled", Json("false"), [&](const Json& d) { EXPECT_FALSE(transport(d).reportEnabled); }},
        {"group calls as number", "calls", R"({"group_calls_enabled":false,"issued_at_ms":1})", "group_calls_enabled",
            Json(1), [&](const Json& d) { EXPECT_FALSE(calls(d).groupCallsEnabled); }},
        {"expire stripped", "disappearing", R"({"expire_enabled":false,"issued_at_ms":1})", "expire_enabled",
            std::nullopt, [&](const Json& d) { EXPECT_FALSE(disappearing(d).expireEnabled); }},
        {"max e2ee stripped", "calls", R"({"max_participants_e2ee":0,"issued_at_ms":1})", "max_participants_e2ee",
            std::nullopt, [&](const Json& d) { EXPECT_EQ(calls(d).maxParticipantsE2ee, 2); }},
        {"rotate days as text", "prekeys", R"({"spk_rotate_days":0,"issued_at_ms":1})", "spk_rotate_days", Json("30"),
            [&](const Json& d) { EXPECT_EQ(prekeys(d).spkRotateDays, 1); }},
        {"custom max as text", "disappearing", R"({"custom_max_s":0,"issued_at_ms":1})", "custom_max_s", Json("600"),
            [&](const Json& d) { EXPECT_EQ(disappearing(d).customMaxS, 30); }},
        {"latest build as text", "update", R"({"latest_build":0,"issued_at_ms":1})", "latest_build", Json("999"),
            [&](const Json& d) { EXPECT_EQ(AppUpdateInfo::fromSignedConfig(d, true).latestBuild, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = Json::object();
        signer.putBlock(doc, c.block, j(c.signedJson));
        if (c.replacement) {
            doc[c.block][c.field] = *c.replacement;
        } else {
            doc[c.block].erase(c.field);
        }
        ASSERT_TRUE(verifyBlockSignature(doc, c.block, keys));
        c.check(doc);
    }
}

TEST(FlagFamilies, AppUpdateInfoReading)
{
    const Json doc = j(R"({"update":{"latest_build":830.9,"update_url":"  https://u.example/q  "}})");
    const AppUpdateInfo v = AppUpdateInfo::fromSignedConfig(doc, true);
    EXPECT_EQ(v.latestBuild, 830);
    EXPECT_EQ(v.updateUrl, QStringLiteral("https://u.example/q"));
    EXPECT_EQ(AppUpdateInfo::fromSignedConfig(doc, false), AppUpdateInfo{});
    EXPECT_EQ(AppUpdateInfo::fromSignedConfig(j(R"({"update":{"update_url":"   "}})"), true).updateUrl, std::nullopt);

    // The lenient payload reader also takes a decimal text.
    EXPECT_EQ(AppUpdateInfo::fromConfigPayload(j(R"({"latest_build":" 831 "})")).latestBuild, 831);
    EXPECT_EQ(AppUpdateInfo::fromConfigPayload(j(R"({"latest_build":"x1"})")).latestBuild, 0);
}

TEST(FlagFamilies, AccessorsAndHelpers)
{
    EXPECT_EQ(otkTopUpCount(std::nullopt), 20);
    EXPECT_EQ(otkTopUpCount(0), 100);
    EXPECT_EQ(otkTopUpCount(19), 81);
    EXPECT_EQ(otkTopUpCount(20), 0);
    EXPECT_EQ(otkTopUpCount(-7), 100);

    MultideviceFlags m;
    EXPECT_EQ(m.ratchetJumpFor(), 5000);
    m.ratchetJumpDesktop = 1;
    EXPECT_EQ(m.ratchetJumpFor(), 200);
    m.ratchetJumpDesktop = 25000;
    EXPECT_EQ(m.ratchetJumpFor(), 25000);

    CallFlags c;
    EXPECT_FALSE(c.e2eeCreateFor(QStringLiteral("dev-1")));
    const CallFlags required = c.copyWith(true);
    EXPECT_TRUE(required.e2eeRequired);
    EXPECT_TRUE(required.e2eeCreateFor(QString())); // whatever the id
    EXPECT_EQ(required.maxParticipantsE2ee, c.maxParticipantsE2ee);
    EXPECT_EQ(c.copyWith(std::nullopt), c);

    HandshakeFlags h;
    h.prekeyUntilConfirmedSendPercent = 100;
    EXPECT_FALSE(h.allowsSendFor(QStringLiteral("dev-1"))); // not enabled
    h.prekeyUntilConfirmedSendEnabled = true;
    EXPECT_TRUE(h.allowsSendFor(QStringLiteral("dev-1")));
    EXPECT_FALSE(h.allowsSendFor(QStringLiteral("   ")));

    DisappearingFlags d;
    d.sendShare = 100;
    EXPECT_FALSE(d.sendAllowedFor(QStringLiteral("profile")));
    d.sendEnabled = true;
    EXPECT_TRUE(d.sendAllowedFor(QStringLiteral("profile")));
}

TEST(FlagFamilies, EqualityHashAndTextForms)
{
    CallFlags a;
    CallFlags b;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    b.keySwitchDelayMs = 2001;
    EXPECT_NE(a, b);
    EXPECT_NE(a.hash(), b.hash());

    EXPECT_EQ(a.toString(),
        QStringLiteral("CallFlags({group_calls: true, e2ee_create_pct: 0, e2ee_required: false, "
                       "max_e2ee: 20, switch_ms: 2000, join_ratchet: false})"));
    EXPECT_EQ(DisappearingFlags::defaults().toString(),
        QStringLiteral("DisappearingFlags(send=false/0%, expire=true, minBuild=0, customMax=2592000)"));
    EXPECT_EQ(HandshakeFlags::defaults().toString(), QStringLiteral("HandshakeFlags(send: false, percent: 0)"));
    EXPECT_EQ(Rooms2Flags::defaults().toString(), QStringLiteral("Rooms2Flags(raw: false, big: 0 from 0)"));
    EXPECT_EQ(RoomFlags::defaults().toString(), QStringLiteral("RoomFlags(senderKeySend: false)"));
    EXPECT_EQ(IdentityFlags::defaults().toString(), QStringLiteral("IdentityFlags(rotation: false)"));

    QStringList keys;
    for (const auto& [k, v] : MultideviceFlags::defaults().toLogFields()) {
        keys << k;
    }
    EXPECT_EQ(keys,
        QStringList({"jump_m", "jump_d", "eph_pct", "warn_d", "unlink_d", "nack2_pct", "journal_pct", "check_pct"}));
    keys.clear();
    for (const auto& [k, v] : TransportFlags::defaults().toLogFields()) {
        keys << k;
    }
    EXPECT_EQ(keys, QStringList({"enabled", "report", "tor", "endpoints_version"}));
}

// Every family read from a block that sets each of its fields away from the
// default: the text form shows every field, under its log name, in order.
TEST(FlagFamilies, EveryFieldIsReadLoggedAndHashed)
{
    const Json doc = j(R"({
        "transport":{"enabled":false,"report_enabled":false,"tor_enabled":true,"endpoints_version":5},
        "server_auth":{"enforce_share":30,"relay_kid":"k1","relay_pub_b64":"cHVi"},
        "prekeys":{"otk_hygiene_share":11,"spk_rotate_share":12,"spk_rotate_days":13,"legacy_wire_reject_share":14},
        "stickers":{"pack_access_percent":21,"public_publish_percent":22,"public_search_enabled":true},
        "media":{"resumable_upload_share":31},
        "privacy":{"pad_send_share":41},
        "disappearing":{"send_enabled":true,"send_share":51,"expire_enabled":false,"min_build":52,"custom_max_s":53},
        "calls":{"group_calls_enabled":false,"e2ee_create_percent":61,"e2ee_required":true,
                 "max_participants_e2ee":7,"key_switch_delay_ms":600,"join_ratchet":true},
        "multidevice":{"ratchet_jump_mobile":71,"ratchet_jump_desktop":72,"ephemeral_online_only_percent":73,
                       "companion_warn_days":74,"companion_unlink_days":75,"nack_v2_percent":76,
                       "send_journal_percent":77,"device_check_percent":78},
        "handshake":{"prekey_until_confirmed_send_enabled":true,"prekey_until_confirmed_send_percent":81},
        "rooms2":{"raw_broadcast_enabled":true,"big_room_members":91,"big_room_min_build":92},
        "rooms":{"sender_key_send_enabled":true},
        "identity":{"rotation_on_state_loss_enabled":true},
        "reliability":{"nack_receipts_enabled":false,"convergence_resend_enabled":true},
        "support":{"support_enabled":true,"support_pub_b64":" k= "}})");
    struct Row {
        QString text;
        bool changed; // differs from the defaults, by value and by hash
    };
    auto row = [&]<class T>(const T&) {
        const T read = T::fromConfigResponse(doc, true);
        return Row{read.toString(), !(read == T::defaults()) && read.hash() != T::defaults().hash()};
    };
    const std::pair<Row, const char*> cases[] = {
        {row(TransportFlags()), "TransportFlags({enabled: false, report: false, tor: true, endpoints_version: 5})"},
        {row(ServerAuthFlags()), "ServerAuthFlags({enforce_share: 30, relay_kid: k1, has_relay_pub: true})"},
        {row(PrekeyFlags()),
            "PrekeyFlags({otk_hygiene_share: 11, spk_rotate_share: 12, spk_rotate_days: 13, "
            "legacy_wire_reject_share: 14})"},
        {row(StickerFlags()), "StickerFlags({pack_access_pct: 21, public_publish_pct: 22, public_search: true})"},
        {row(MediaFlags()), "MediaFlags({resumable_upload_share: 31})"},
        {row(PrivacyFlags()), "PrivacyFlags({pad_send_share: 41})"},
        {row(DisappearingFlags()), "DisappearingFlags(send=true/51%, expire=false, minBuild=52, customMax=53)"},
        {row(CallFlags()),
            "CallFlags({group_calls: false, e2ee_create_pct: 61, e2ee_required: true, max_e2ee: 7, switch_ms: 600, "
            "join_ratchet: true})"},
        {row(MultideviceFlags()),
            "MultideviceFlags({jump_m: 71, jump_d: 72, eph_pct: 73, warn_d: 74, unlink_d: 75, nack2_pct: 76, "
            "journal_pct: 77, check_pct: 78})"},
        {row(HandshakeFlags()), "HandshakeFlags(send: true, percent: 81)"},
        {row(Rooms2Flags()), "Rooms2Flags(raw: true, big: 91 from 92)"},
        {row(RoomFlags()), "RoomFlags(senderKeySend: true)"},
        {row(IdentityFlags()), "IdentityFlags(rotation: true)"},
        {row(ReliabilityFlags()), "ReliabilityFlags(nack: false, convergenceResend: true)"},
        {row(SupportConfig()), "SupportConfig(enabled: true, hasKey: true)"},
    };
    for (const auto& [r, expected] : cases) {
        EXPECT_EQ(r.text, QString::fromLatin1(expected));
        EXPECT_TRUE(r.changed) << expected;
    }
}

} // namespace
} // namespace quorvell
