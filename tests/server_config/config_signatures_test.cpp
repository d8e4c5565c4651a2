#include "server_config/config_signatures.h"

#include "config_test_signer.h"
#include "json_text.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::ConfigSigner;

using test::j;

struct CanonicalCase {
    const char* block;
    const char* json;
    const char* expected;
};

// Every block's canonical text, written out by hand.
const CanonicalCase kCanonical[] = {
    {"update", R"({"latest_build":829,"update_url":" https://u.example/a ","issued_at_ms":1700000000001})",
        "quorvell-update-v1|829| https://u.example/a |1700000000001"},
    {"reliability", R"({"nack_receipts_enabled":true,"issued_at_ms":5})", "quorvell-reliability-v1|true|false|5"},
    {"identity", R"({"rotation_on_state_loss_enabled":true,"issued_at_ms":6})", "quorvell-identity-v1|true|6"},
    {"rooms", R"({"sender_key_send_enabled":true,"issued_at_ms":7})", "quorvell-rooms-v1|true|7"},
    {"rooms", R"({"issued_at_ms":7})", "quorvell-rooms-v1|false|7"},
    {"rooms2",
        R"({"raw_broadcast_enabled":false,"big_room_members":500,"big_room_min_build":2000000000,"issued_at_ms":8})",
        "quorvell-rooms2-v1|false|500|2000000000|8"},
    {"handshake",
        R"({"prekey_until_confirmed_send_enabled":true,"prekey_until_confirmed_send_percent":12.9,"issued_at_ms":9})",
        "quorvell-handshake-v1|true|12|9"},
    {"handshake_auth", R"({"enforce_disabled":true,"issued_at_ms":10})", "quorvell-handshake-auth-v1|true|10"},
    {"handshake_auth2", R"({"require_all":"true","issued_at_ms":11})", "quorvell-handshake-auth2-v1|false|11"},
    {"multidevice",
        R"({"ratchet_jump_mobile":1,"ratchet_jump_desktop":2,"ephemeral_online_only_percent":3,"companion_warn_days":4,"companion_unlink_days":5,"nack_v2_percent":6,"send_journal_percent":7,"device_check_percent":8,"issued_at_ms":12})",
        "quorvell-multidevice-v1|1|2|3|4|5|6|7|8|12"},
    {"calls",
        R"({"group_calls_enabled":1,"e2ee_create_percent":-5,"e2ee_required":true,"max_participants_e2ee":1,"key_switch_delay_ms":10000,"join_ratchet":false,"issued_at_ms":13})",
        "quorvell-calls-v1|false|-5|true|1|10000|false|13"},
    {"disappearing",
        R"({"send_enabled":true,"send_share":"50","expire_enabled":false,"min_build":3,"custom_max_s":60,"issued_at_ms":14})",
        "quorvell-disappearing-v1|true|0|false|3|60|14"},
    {"privacy", R"({"pad_send_share":150,"issued_at_ms":15})", "quorvell-privacy-v1|150|15"},
    {"media", R"({"resumable_upload_share":-0.5,"issued_at_ms":16})", "quorvell-media-v1|0|16"},
    {"client2", R"({"voice_lane_share":50,"streaming_upload_share":100,"issued_at_ms":17})",
        "quorvell-client2-v1|50|0|0|0|0|0|0|0|0|100|17"},
    {"client3", R"({"nack_store_share":20,"issued_at_ms":18})", "quorvell-client3-v1|0|20|0|18"},
    {"heal1", R"({"resend_held_gate_share":99,"resume_drain_gate_share":1,"issued_at_ms":19})",
        "quorvell-heal1-v1|1|0|0|99|19"},
    {"calls2", R"({"group_hold_on_1to1_share":40,"recovery_backoff_share":5,"issued_at_ms":20})",
        "quorvell-calls2-v1|5|0|0|0|0|0|0|0|0|0|0|0|40|0|20"},
    {"stickers",
        R"({"pack_access_percent":30,"public_publish_percent":10,"public_search_enabled":true,"issued_at_ms":21})",
        "quorvell-stickers-v1|30|10|true|21"},
    {"prekeys",
        R"({"otk_hygiene_share":1,"spk_rotate_share":2,"spk_rotate_days":0,"legacy_wire_reject_share":4,"issued_at_ms":22})",
        "quorvell-prekeys-v1|1|2|0|4|22"},
    {"server_auth", R"({"enforce_share":25,"relay_kid":"k1","relay_pub_b64":null,"issued_at_ms":23})",
        "quorvell-server-auth-v1|25|k1||23"},
    {"transport",
        R"({"enabled":false,"report_enabled":true,"tor_enabled":true,"endpoints_version":1e20,"issued_at_ms":24})",
        "quorvell-transport-v1|false|true|true|100000000000000000000|24"},
    {"support", R"({"support_enabled":true,"support_pub_b64":"  abc= ","issued_at_ms":25.7})",
        "quorvell-support-v1|true|  abc= |25"},
};

TEST(ConfigSignatures, CanonicalTextOfEveryBlock)
{
    for (const auto& c : kCanonical) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(signingMessage(c.block, j(c.json)), c.expected);
    }
    // The named builders give the same texts.
    EXPECT_EQ(transportSigningMessage(j(R"({"issued_at_ms":1})")), "quorvell-transport-v1|false|false|false|0|1");
    EXPECT_EQ(supportSigningMessage(j(R"({})")), "quorvell-support-v1|false||0");
}

TEST(ConfigSignatures, EveryBlockIsListedOnceInRefreshOrder)
{
    const char* order[] = {"update", "reliability", "identity", "rooms", "rooms2", "handshake", "handshake_auth",
        "handshake_auth2", "multidevice", "calls", "disappearing", "privacy", "media", "client2", "client3", "heal1",
        "calls2", "stickers", "prekeys", "server_auth", "transport", "support"};
    const auto& blocks = signedConfigBlocks();
    ASSERT_EQ(blocks.size(), std::size(order));
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].block, order[i]);
    }
}

TEST(ConfigSignatures, TextValueOfWrongKindIsATypeError)
{
    EXPECT_THROW(signingMessage("update", j(R"({"update_url":5})")), ConfigTypeError);
    EXPECT_THROW(signingMessage("server_auth", j(R"({"relay_kid":true})")), ConfigTypeError);
    EXPECT_THROW(signingMessage("support", j(R"({"support_pub_b64":[]})")), ConfigTypeError);
}

TEST(ConfigSignatures, VerifyEd25519B64Cases)
{
    ConfigSigner signer;
    const std::string msg = "quorvell-rooms-v1|true|7";
    const std::string key = signer.keys().firstB64;
    const std::string sig = signer.sign(msg);
    const QByteArray m = QByteArray::fromStdString(msg);
    const std::string shortKey = b64EncodeStd(QByteArray(31, 'k'));

    struct Case {
        const char* name;
        std::string key;
        std::string sig;
        QByteArray message;
        bool expected;
    } cases[] = {
        {"valid", key, sig, m, true},
        {"empty key", "", sig, m, false},
        {"empty signature", key, "", m, false},
        {"key not base64", "@@@@", sig, m, false},
        {"signature not base64", key, "!!" + sig, m, false},
        {"key of 31 bytes", shortKey, sig, m, false},
        {"other message", key, sig, m + "0", false},
        {"truncated signature", key, b64EncodeStd(b64DecodeAny(QByteArray::fromStdString(sig))->left(63)), m, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifyEd25519B64(c.message, c.key, c.sig), c.expected);
    }
}

TEST(ConfigSignatures, SecondKeyIsAFallback)
{
    ConfigSigner signer;
    const QByteArray m("quorvell-media-v1|5|1");
    EXPECT_TRUE(verifyWithConfigKeys(m, signer.sign(m.toStdString(), ConfigSigner::Key::first), signer.keys()));
    EXPECT_TRUE(verifyWithConfigKeys(m, signer.sign(m.toStdString(), ConfigSigner::Key::second), signer.keys()));
    EXPECT_FALSE(verifyWithConfigKeys(m, signer.sign(m.toStdString(), ConfigSigner::Key::stranger), signer.keys()));
    // A broken first key does not stop the second.
    ConfigKeys broken = signer.keys();
    broken.firstB64 = "not-a-key";
    EXPECT_TRUE(verifyWithConfigKeys(m, signer.sign(m.toStdString(), ConfigSigner::Key::second), broken));
}

TEST(ConfigSignatures, BuiltInKeysAreWellFormed)
{
    for (const auto& k : {ConfigKeys::builtIn().firstB64, ConfigKeys::builtIn().secondB64}) {
        EXPECT_EQ(k.size(), 44u);
        auto raw = b64Decode(k, B64::standard);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), 32);
    }
}

// A realistic value set for every block, so that each block is signed with
// non-trivial values.
Json sampleBlock(const SignedBlockSpec& spec)
{
    Json b = Json::object();
    int n = 1;
    for (const auto& f : spec.fields) {
        switch (f.rule) {
        case SignedValueRule::integer:
            b[f.key] = 10 + n;
            break;
        case SignedValueRule::boolean:
            b[f.key] = (n % 2) == 1;
            break;
        case SignedValueRule::text:
            b[f.key] = "text-" + std::to_string(n);
            break;
        }
        ++n;
    }
    b["issued_at_ms"] = 1700000000000 + n;
    return b;
}

TEST(ConfigSignatures, EveryBlockVerifiesAndRejectsTampering)
{
    ConfigSigner signer;
    const ConfigKeys keys = signer.keys();
    for (const auto& spec : signedConfigBlocks()) {
        SCOPED_TRACE(spec.block);
        const Json block = sampleBlock(spec);

        Json doc = Json::object();
        signer.putBlock(doc, spec.block, block);
        EXPECT_TRUE(verifyBlockSignature(doc, spec.block, keys));

        Json second = Json::object();
        signer.putBlock(second, spec.block, block, ConfigSigner::Key::second);
        EXPECT_TRUE(verifyBlockSignature(second, spec.block, keys));

        Json wrongKey = Json::object();
        signer.putBlock(wrongKey, spec.block, block, ConfigSigner::Key::stranger);
        EXPECT_FALSE(verifyBlockSignature(wrongKey, spec.block, keys));

        // Changing any one value breaks the signature.
        for (const auto& f : spec.fields) {
            Json tampered = doc;
            Json& v = tampered[spec.block][f.key];
            if (v.is_boolean()) {
                v = !v.get<bool>();
            } else if (v.is_number()) {
                v = v.get<int64_t>() + 1;
            } else {
                v = v.get<std::string>() + "x";
            }
            EXPECT_FALSE(verifyBlockSignature(tampered, spec.block, keys)) << f.key;
        }
        Json older = doc;
        older[spec.block]["issued_at_ms"] = 1;
        EXPECT_FALSE(verifyBlockSignature(older, spec.block, keys));

        Json absent = doc;
        absent.erase(spec.block);
        EXPECT_FALSE(verifyBlockSignature(absent, spec.block, keys));

        Json list = doc;
        list[spec.block] = Json::array({1, 2});
        EXPECT_FALSE(verifyBlockSignature(list, spec.block, keys));

        Json unsignedDoc = doc;
        unsignedDoc[spec.signatureField()] = "";
        EXPECT_FALSE(verifyBlockSignature(unsignedDoc, spec.block, keys));
        unsignedDoc[spec.signatureField()] = nullptr;
        EXPECT_FALSE(verifyBlockSignature(unsignedDoc, spec.block, keys));

        Json numericSig = doc;
        numericSig[spec.signatureField()] = 12;
        EXPECT_THROW(verifyBlockSignature(numericSig, spec.block, keys), ConfigTypeError);
    }
}

TEST(ConfigSignatures, HandshakeSwitchesAreNoneUnlessVerified)
{
    ConfigSigner signer;
    const ConfigKeys keys = signer.keys();
    Json doc = Json::object();
    EXPECT_EQ(verifiedHandshakeAuthRequireAll(doc, keys), std::nullopt);

    doc["handshake_auth2"] = j(R"({"require_all":true,"issued_at_ms":3})");
    EXPECT_EQ(verifiedHandshakeAuthRequireAll(doc, keys), std::nullopt); // unsigned

    signer.putBlock(doc, "handshake_auth2", j(R"({"require_all":false,"issued_at_ms":3})"));
    EXPECT_EQ(verifiedHandshakeAuthRequireAll(doc, keys), std::optional<bool>(false));

    signer.putBlock(
        doc, "handshake_auth", j(R"({"enforce_disabled":true,"issued_at_ms":3})"), ConfigSigner::Key::second);
    EXPECT_EQ(verifiedHandshakeAuthEnforceDisabled(doc, keys), std::optional<bool>(true));

    doc["handshake_auth"]["enforce_disabled"] = false;
    EXPECT_EQ(verifiedHandshakeAuthEnforceDisabled(doc, keys), std::nullopt);
}

TEST(ConfigSignatures, PayloadIssueTimeCountsOnlyWhenSigned)
{
    ConfigSigner signer;
    const ConfigKeys keys = signer.keys();
    Json doc = Json::object();
    signer.putPayload(doc, 1700000000000);
    EXPECT_EQ(verifiedPayloadIssuedAtMs(doc, keys), std::optional<int64_t>(1700000000000));

    Json moved = doc;
    moved["payload"]["issued_at_ms"] = 1700000000001;
    EXPECT_EQ(verifiedPayloadIssuedAtMs(moved, keys), std::nullopt);

    Json stripped = doc;
    stripped.erase("signature");
    EXPECT_EQ(verifiedPayloadIssuedAtMs(stripped, keys), std::nullopt);

    Json zero = Json::object();
    signer.putPayload(zero, 0);
    EXPECT_EQ(verifiedPayloadIssuedAtMs(zero, keys), std::nullopt);

    Json foreign = Json::object();
    signer.putPayload(foreign, 1700000000000, ConfigSigner::Key::stranger);
    EXPECT_EQ(verifiedPayloadIssuedAtMs(foreign, keys), std::nullopt);
}

} // namespace
} // namespace quorvell
