// Verification of signed endpoint lists: Ed25519 over a versioned signing
// message, then the time window, freshness and the structural rules of the
// document's version.
#pragma once

#include "endpoints/endpoint_list.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisolt {

enum class VerifyErrorKind : std::uint8_t {
    BadWrapper = 0,
    BadEncoding = 1,
    BadSignature = 2,
    BadDocument = 3,
    UnsupportedVersion = 4,
    OutsideWindow = 5,
    NotNewer = 6,
    Incomplete = 7,
    BadServices = 8,
    BadTargets = 9,
    BadBridges = 10,
};

struct VerifyError {
    VerifyErrorKind kind;
    std::uint32_t version = 0; // only for UnsupportedVersion
};

using VerifyResult = std::variant<EndpointList, VerifyError>;

inline constexpr std::string_view kSigningPrefixV1 = "quorvell-endpoints-v1\n";
inline constexpr std::string_view kSigningPrefixV2 = "transport-endpoints-v2\n";
inline constexpr std::int64_t kMaxIssueAheadMs = 604'800'000;

std::vector<std::uint8_t> signing_message_for(std::string_view prefix, std::string_view doc);
std::vector<std::uint8_t> signing_message(std::string_view doc);
std::vector<std::uint8_t> signing_message_v2(std::string_view doc);

bool is_valid_service_name(std::string_view name);

// Standard base64 with required canonical padding and zero unused bits;
// surrounding white space is trimmed first.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);
std::string encodeBase64(const std::uint8_t* data, std::size_t size);
std::string encodeBase64UrlNoPad(const std::uint8_t* data, std::size_t size);

// True when the 32 bytes decode to a point of the Ed25519 curve (RFC 8032 5.1.3).
bool isEd25519Point(const std::uint8_t* key32);
bool ed25519Verify(const std::uint8_t* key32, const std::uint8_t* sig64, const std::vector<std::uint8_t>& msg);

VerifyResult verify_and_parse(
    std::string_view signedJson, std::string_view publicKeyB64, std::int64_t now_ms, std::int64_t min_issued_at_ms);

} // namespace brisolt
