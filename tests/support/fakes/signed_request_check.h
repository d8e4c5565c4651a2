#pragma once

// The servers' check of a signed request, shared by the fake key server and
// the fake relay: rebuild the canonical text from what the request carries
// and verify the Ed25519 signature with the device's identity key.

#include "servers/loopback_server.h"

#include <QByteArray>

#include <cstdint>
#include <string>

namespace quorvell::test {

// Signing times further than this from the server's clock are refused.
inline constexpr int64_t kSignedRequestSkewLimitMs = 300'000;

// "" when sigB64 is a valid signature of text under identityPub and ts lies
// within the skew limit of nowMs; else "bad_signature" or "clock_skew".
std::string checkEd25519Signature(
    const QByteArray& identityPub, const std::string& text, int64_t ts, const std::string& sigB64, int64_t nowMs);

// The same for a request signed in its headers ("x-quorvell-ts-ms",
// "x-quorvell-nonce-b64", "x-quorvell-signature-b64"): textWithoutStamp is
// the canonical text up to its "ts_ms" and "nonce_b64" lines.
std::string checkSignedHeaders(const testsrv::RecordedRequest& req, const std::string& textWithoutStamp,
    const QByteArray& identityPub, int64_t nowMs);

} // namespace quorvell::test
