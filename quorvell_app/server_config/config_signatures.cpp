#include "server_config/config_signatures.h"

#include "core/base64.h"
#include "crypto/primitives.h"
#include "server_config/feature_share_flags.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvell {

namespace {

using json::member;

QByteArrayView bytesOf(std::string_view s)
{
    return QByteArrayView(s.data(), static_cast<qsizetype>(s.size()));
}

template <class Feature> std::vector<SignedField> shareFields()
{
    std::vector<SignedField> out;
    for (const auto& m : FeatureShareTraits<Feature>::members) {
        out.push_back({m.key, SignedValueRule::integer});
    }
    return out;
}

std::vector<SignedBlockSpec> buildBlocks()
{
    using R = SignedValueRule;
    constexpr R I = R::integer;
    constexpr R B = R::boolean;
    constexpr R T = R::text;
    return {
        {"update", "quorvell-update-v1|", {{"latest_build", I}, {"update_url", T}}},
        {"reliability", "quorvell-reliability-v1|", {{"nack_receipts_enabled", B}, {"convergence_resend_enabled", B}}},
        {"identity", "quorvell-identity-v1|", {{"rotation_on_state_loss_enabled", B}}},
        {"rooms", "quorvell-rooms-v1|", {{"sender_key_send_enabled", B}}},
        {"rooms2", "quorvell-rooms2-v1|",
            {{"raw_broadcast_enabled", B}, {"big_room_members", I}, {"big_room_min_build", I}}},
        {"handshake", "quorvell-handshake-v1|",
            {{"prekey_until_confirmed_send_enabled", B}, {"prekey_until_confirmed_send_percent", I}}},
        {"handshake_auth", "quorvell-handshake-auth-v1|", {{"enforce_disabled", B}}},
        {"handshake_auth2", "quorvell-handshake-auth2-v1|", {{"require_all", B}}},
        {"multidevice", "quorvell-multidevice-v1|",
            {{"ratchet_jump_mobile", I}, {"ratchet_jump_desktop", I}, {"ephemeral_online_only_percent", I},
                {"companion_warn_days", I}, {"companion_unlink_days", I}, {"nack_v2_percent", I},
                {"send_journal_percent", I}, {"device_check_percent", I}}},
        {"calls", "quorvell-calls-v1|",
            {{"group_calls_enabled", B}, {"e2ee_create_percent", I}, {"e2ee_required", B}, {"max_participants_e2ee", I},
                {"key_switch_delay_ms", I}, {"join_ratchet", B}}},
        {"disappearing", "quorvell-disappearing-v1|",
            {{"send_enabled", B}, {"send_share", I}, {"expire_enabled", B}, {"min_build", I}, {"custom_max_s", I}}},
        {"privacy", "quorvell-privacy-v1|", {{"pad_send_share", I}}},
        {"media", "quorvell-media-v1|", {{"resumable_upload_share", I}}},
        {"client2", "quorvell-client2-v1|", shareFields<Client2Feature>()},
        {"client3", "quorvell-client3-v1|", shareFields<Client3Feature>()},
        {"heal1", "quorvell-heal1-v1|", shareFields<Heal1Feature>()},
        {"calls2", "quorvell-calls2-v1|", shareFields<Calls2Feature>()},
        {"stickers", "quorvell-stickers-v1|",
            {{"pack_access_percent", I}, {"public_publish_percent", I}, {"public_search_enabled", B}}},
        {"prekeys", "quorvell-prekeys-v1|",
            {{"otk_hygiene_share", I}, {"spk_rotate_share", I}, {"spk_rotate_days", I},
                {"legacy_wire_reject_share", I}}},
        {"server_auth", "quorvell-server-auth-v1|", {{"enforce_share", I}, {"relay_kid", T}, {"relay_pub_b64", T}}},
        {"transport", "quorvell-transport-v1|",
            {{"enabled", B}, {"report_enabled", B}, {"tor_enabled", B}, {"endpoints_version", I}}},
        {"support", "quorvell-support-v1|", {{"support_enabled", B}, {"support_pub_b64", T}}},
    };
}

// Reads the block's signature field: text, or empty for absent / null.
std::string signatureText(const Json& document, const SignedBlockSpec& spec)
{
    const std::string field = spec.signatureField();
    const Json* sig = member(document, field);
    if (sig == nullptr || sig->is_null()) {
        return {};
    }
    if (!sig->is_string()) {
        throw ConfigTypeError(field + " is not text");
    }
    return sig->get<std::string>();
}

// Steps 1 to 4 of the block verdict; the block object on success.
const Json* verifiedBlock(const Json& document, const SignedBlockSpec& spec, const ConfigKeys& keys)
{
    const std::string sig = signatureText(document, spec);
    if (sig.empty()) {
        return nullptr;
    }
    const Json* block = member(document, spec.block);
    if (block == nullptr || !block->is_object()) {
        return nullptr;
    }
    const std::string text = canonicalText(spec, *block);
    return verifyWithConfigKeys(bytesOf(text), sig, keys) ? block : nullptr;
}

std::optional<bool> verifiedSwitch(
    const Json& document, std::string_view blockName, const char* key, const ConfigKeys& keys)
{
    const Json* block = verifiedBlock(document, signedBlockSpec(blockName), keys);
    if (block == nullptr) {
        return std::nullopt;
    }
    return signed_value::readBool(*block, key);
}

} // namespace

bool verifyEd25519B64(QByteArrayView message, std::string_view publicKeyB64, std::string_view signatureB64)
{
    if (publicKeyB64.empty() || signatureB64.empty()) {
        return false;
    }
    const auto key = b64DecodeAny(bytesOf(publicKeyB64));
    const auto sig = b64DecodeAny(bytesOf(signatureB64));
    if (!key || !sig || key->size() != static_cast<qsizetype>(crypto::kEd25519PublicKeyBytes)) {
        return false;
    }
    try {
        return crypto::ed25519Verify(*key, message, *sig);
    } catch (...) {
        return false;
    }
}

bool verifyWithConfigKeys(QByteArrayView message, std::string_view signatureB64, const ConfigKeys& keys)
{
    if (verifyEd25519B64(message, keys.firstB64, signatureB64)) {
        return true;
    }
    return verifyEd25519B64(message, keys.secondB64, signatureB64);
}

namespace signed_value {

bool readBool(const Json& block, std::string_view key)
{
    const Json* v = member(block, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t readInt(const Json& block, std::string_view key)
{
    const Json* v = member(block, key);
    if (v == nullptr) {
        return 0;
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        return v->get<int64_t>();
    }
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d)) {
            return 0;
        }
        if (d >= 9223372036854775807.0) {
            return std::numeric_limits<int64_t>::max();
        }
        if (d <= -9223372036854775808.0) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(d);
    }
    return 0;
}

std::string renderInt(const Json& block, std::string_view key)
{
    const Json* v = member(block, key);
    if (v == nullptr) {
        return "0";
    }
    if (v->is_number_unsigned()) {
        return std::to_string(v->get<uint64_t>());
    }
    if (v->is_number_integer()) {
        return std::to_string(v->get<int64_t>());
    }
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d == 0.0) {
            return "0";
        }
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
    }
    return "0";
}

std::string readText(const Json& block, std::string_view key)
{
    const Json* v = member(block, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        throw ConfigTypeError(std::string(key) + " is not text");
    }
    return v->get<std::string>();
}

} // namespace signed_value

const std::vector<SignedBlockSpec>& signedConfigBlocks()
{
    static const std::vector<SignedBlockSpec> kBlocks = buildBlocks();
    return kBlocks;
}

const SignedBlockSpec& signedBlockSpec(std::string_view block)
{
    for (const auto& spec : signedConfigBlocks()) {
        if (spec.block == block) {
            return spec;
        }
    }
    throw std::out_of_range("unknown configuration block " + std::string(block));
}

std::string canonicalText(const SignedBlockSpec& spec, const Json& block)
{
    std::string out = spec.label;
    for (const auto& f : spec.fields) {
        switch (f.rule) {
        case SignedValueRule::integer:
            out += signed_value::renderInt(block, f.key);
            break;
        case SignedValueRule::boolean:
            out += signed_value::readBool(block, f.key) ? "true" : "false";
            break;
        case SignedValueRule::text:
            out += signed_value::readText(block, f.key);
            break;
        }
        out += '|';
    }
    out += signed_value::renderInt(block, "issued_at_ms");
    return out;
}

std::string signingMessage(std::string_view blockName, const Json& block)
{
    return canonicalText(signedBlockSpec(blockName), block);
}

#define QUORVELL_SIGNING_MESSAGE(fn, name)                                                                             \
    std::string fn(const Json& block)                                                                                  \
    {                                                                                                                  \
        return signingMessage(name, block);                                                                            \
    }
QUORVELL_SIGNING_MESSAGE(reliabilitySigningMessage, "reliability")
QUORVELL_SIGNING_MESSAGE(identitySigningMessage, "identity")
QUORVELL_SIGNING_MESSAGE(roomsSigningMessage, "rooms")
QUORVELL_SIGNING_MESSAGE(rooms2SigningMessage, "rooms2")
QUORVELL_SIGNING_MESSAGE(handshakeSigningMessage, "handshake")
QUORVELL_SIGNING_MESSAGE(handshakeAuthSigningMessage, "handshake_auth")
QUORVELL_SIGNING_MESSAGE(handshakeAuth2SigningMessage, "handshake_auth2")
QUORVELL_SIGNING_MESSAGE(callsSigningMessage, "calls")
QUORVELL_SIGNING_MESSAGE(disappearingSigningMessage, "disappearing")
QUORVELL_SIGNING_MESSAGE(client2SigningMessage, "client2")
QUORVELL_SIGNING_MESSAGE(client3SigningMessage, "client3")
QUORVELL_SIGNING_MESSAGE(heal1SigningMessage, "heal1")
QUORVELL_SIGNING_MESSAGE(calls2SigningMessage, "calls2")
QUORVELL_SIGNING_MESSAGE(transportSigningMessage, "transport")
QUORVELL_SIGNING_MESSAGE(supportSigningMessage, "support")
#undef QUORVELL_SIGNING_MESSAGE

bool verifyBlockSignature(const Json& document, std::string_view blockName, const ConfigKeys& keys)
{
    return verifiedBlock(document, signedBlockSpec(blockName), keys) != nullptr;
}

#define QUORVELL_VERIFY_BLOCK(fn, name)                                                                                \
    bool fn(const Json& document, const ConfigKeys& keys)                                                              \
    {                                                                                                                  \
        return verifyBlockSignature(document, name, keys);                                                             \
    }
QUORVELL_VERIFY_BLOCK(verifyUpdateSignature, "update")
QUORVELL_VERIFY_BLOCK(verifyReliabilitySignature, "reliability")
QUORVELL_VERIFY_BLOCK(verifyIdentitySignature, "identity")
QUORVELL_VERIFY_BLOCK(verifyRoomsSignature, "rooms")
QUORVELL_VERIFY_BLOCK(verifyRooms2Signature, "rooms2")
QUORVELL_VERIFY_BLOCK(verifyHandshakeSignature, "handshake")
QUORVELL_VERIFY_BLOCK(verifyMultideviceSignature, "multidevice")
QUORVELL_VERIFY_BLOCK(verifyCallsSignature, "calls")
QUORVELL_VERIFY_BLOCK(verifyDisappearingSignature, "disappearing")
QUORVELL_VERIFY_BLOCK(verifyPrivacySignature, "privacy")
QUORVELL_VERIFY_BLOCK(verifyMediaSignature, "media")
QUORVELL_VERIFY_BLOCK(verifyClient2Signature, "client2")
QUORVELL_VERIFY_BLOCK(verifyClient3Signature, "client3")
QUORVELL_VERIFY_BLOCK(verifyHeal1Signature, "heal1")
QUORVELL_VERIFY_BLOCK(verifyCalls2Signature, "calls2")
QUORVELL_VERIFY_BLOCK(verifyStickersSignature, "stickers")
QUORVELL_VERIFY_BLOCK(verifyPrekeysSignature, "prekeys")
QUORVELL_VERIFY_BLOCK(verifyServerAuthSignature, "server_auth")
QUORVELL_VERIFY_BLOCK(verifyTransportSignature, "transport")
QUORVELL_VERIFY_BLOCK(verifySupportSignature, "support")
#undef QUORVELL_VERIFY_BLOCK

std::optional<bool> verifiedHandshakeAuthEnforceDisabled(const Json& document, const ConfigKeys& keys)
{
    return verifiedSwitch(document, "handshake_auth", "enforce_disabled", keys);
}

std::optional<bool> verifiedHandshakeAuthRequireAll(const Json& document, const ConfigKeys& keys)
{
    return verifiedSwitch(document, "handshake_auth2", "require_all", keys);
}

std::string payloadSigningMessage(const Json& payload)
{
    return "quorvell-config-v1|" + signed_value::renderInt(payload, "issued_at_ms");
}

std::optional<int64_t> verifiedPayloadIssuedAtMs(const Json& document, const ConfigKeys& keys)
{
    const Json* payload = member(document, "payload");
    if (payload == nullptr || !payload->is_object()) {
        return std::nullopt;
    }
    const Json* issued = member(*payload, "issued_at_ms");
    if (issued == nullptr || !issued->is_number()) {
        return std::nullopt;
    }
    const int64_t issuedAtMs = signed_value::readInt(*payload, "issued_at_ms");
    if (issuedAtMs <= 0) {
        return std::nullopt;
    }
    const Json* sig = member(document, "signature");
    if (sig == nullptr || !sig->is_string()) {
        return std::nullopt;
    }
    const std::string text = payloadSigningMessage(*payload);
    if (!verifyWithConfigKeys(bytesOf(text), sig->get<std::string>(), keys)) {
        return std::nullopt;
    }
    return issuedAtMs;
}

} // namespace quorvell
