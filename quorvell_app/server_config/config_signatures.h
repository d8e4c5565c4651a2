#pragma once

// Signatures of the server configuration. Every block of the configuration
// document is signed on its own with Ed25519 over a short canonical text: the
// block's versioned label ("quorvell-transport-v1|") followed by its values
// joined with "|", the last one being the block's own issued_at_ms.
//
// Values enter the canonical text by three rules (integer, boolean, text).
// The flag records read a verified block through exactly the same rules, so
// a value can never be read differently from the way it was signed.

#include "core/json.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvell {

// A configuration value of a JSON type that the canonical text cannot take
// (a signature field or a text value that is neither text nor null). It ends
// the refresh that met it.
class ConfigTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The two configuration public keys (standard base64 of 32 bytes), first then
// second. The built-in pair comes from the build settings
// QUORVELL_CONFIG_PUBKEY_1_B64 and QUORVELL_CONFIG_PUBKEY_2_B64.
struct ConfigKeys {
    std::string firstB64;
    std::string secondB64;

    static const ConfigKeys& builtIn();
};

// False for an empty key or signature text, a text that is not base64, a key
// that is not 32 bytes, or a signature that does not verify (RFC 8032).
bool verifyEd25519B64(QByteArrayView message, std::string_view publicKeyB64, std::string_view signatureB64);

// The first key, then (only when the first fails) the second.
bool verifyWithConfigKeys(
    QByteArrayView message, std::string_view signatureB64, const ConfigKeys& keys = ConfigKeys::builtIn());

// The three value rules. Reading and signing share them.
namespace signed_value {
// Boolean: true only for the JSON literal true; absent or anything else false.
bool readBool(const Json& block, std::string_view key);
// Integer: a JSON number truncated towards zero (saturated into 64 bits);
// absent or anything else 0.
int64_t readInt(const Json& block, std::string_view key);
// The integer rule's text: the truncated number in decimal, exact even
// beyond 64 bits; "0" for absent or a value of another kind.
std::string renderInt(const Json& block, std::string_view key);
// Text: as received (not trimmed); absent or null the empty text; any other
// kind throws ConfigTypeError.
std::string readText(const Json& block, std::string_view key);
} // namespace signed_value

enum class SignedValueRule { integer, boolean, text };

struct SignedField {
    std::string key;
    SignedValueRule rule;
};

// One signed block: its name (the document key), its label and its values in
// canonical order, issued_at_ms excluded (always appended last).
struct SignedBlockSpec {
    std::string block;
    std::string label;
    std::vector<SignedField> fields;

    std::string signatureField() const { return block + "_signature"; }
};

// The 22 blocks in the order a refresh processes them.
const std::vector<SignedBlockSpec>& signedConfigBlocks();
// The block of that name; throws std::out_of_range for an unknown name.
const SignedBlockSpec& signedBlockSpec(std::string_view block);

// The canonical text of a block object under its spec. Throws
// ConfigTypeError for a text value of the wrong kind.
std::string canonicalText(const SignedBlockSpec& spec, const Json& block);
std::string signingMessage(std::string_view blockName, const Json& block);

// Named builders of the canonical texts.
std::string reliabilitySigningMessage(const Json& block);
std::string identitySigningMessage(const Json& block);
std::string roomsSigningMessage(const Json& block);
std::string rooms2SigningMessage(const Json& block);
std::string handshakeSigningMessage(const Json& block);
std::string handshakeAuthSigningMessage(const Json& block);
std::string handshakeAuth2SigningMessage(const Json& block);
std::string callsSigningMessage(const Json& block);
std::string disappearingSigningMessage(const Json& block);
std::string client2SigningMessage(const Json& block);
std::string client3SigningMessage(const Json& block);
std::string heal1SigningMessage(const Json& block);
std::string calls2SigningMessage(const Json& block);
std::string transportSigningMessage(const Json& block);
std::string supportSigningMessage(const Json& block);

// The verdict for one block of the document:
// 1. the signature field must be text or null (else ConfigTypeError);
// 2. an empty (or null, or absent) signature is false, without crypto work;
// 3. a block that is absent or not an object is false;
// 4. otherwise verifyWithConfigKeys over the block's canonical text.
bool verifyBlockSignature(
    const Json& document, std::string_view blockName, const ConfigKeys& keys = ConfigKeys::builtIn());

bool verifyUpdateSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyReliabilitySignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyIdentitySignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyRoomsSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyRooms2Signature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyHandshakeSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyMultideviceSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyCallsSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyDisappearingSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyPrivacySignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyMediaSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyClient2Signature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyClient3Signature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyHeal1Signature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyCalls2Signature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyStickersSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyPrekeysSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyServerAuthSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifyTransportSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
bool verifySupportSignature(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());

// The verified switch of handshake_auth / handshake_auth2: none when the
// signature is empty, the block unusable or the signature bad; otherwise the
// block's switch (true only for the literal true).
std::optional<bool> verifiedHandshakeAuthEnforceDisabled(
    const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());
std::optional<bool> verifiedHandshakeAuthRequireAll(
    const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());

// The document's payload signature covers "quorvell-config-v1|" followed by
// the payload's issued_at_ms by the integer rule.
std::string payloadSigningMessage(const Json& payload);
// The payload's issue time when the payload is an object with a positive
// numeric issued_at_ms and the top-level "signature" verifies; else none.
std::optional<int64_t> verifiedPayloadIssuedAtMs(const Json& document, const ConfigKeys& keys = ConfigKeys::builtIn());

} // namespace quorvell
