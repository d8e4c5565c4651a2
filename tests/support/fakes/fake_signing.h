#pragma once

// What fake servers share besides the request check (signed_request_check.h):
// a clock that can be moved, and signing answers with a test key the way the
// real servers do ("x-quorvell-resp-sig" over a "QUORVELL-RESP-V1" text).

#include "crypto/primitives.h"
#include "servers/loopback_server.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace quorvell::test {

// "Thu, 01 Jan 1970 00:00:00 GMT"
std::string httpDateText(int64_t ms);
// Standard base64 of SHA-256 over the text.
std::string sha256B64Text(const std::string& text);
// A string member of a JSON object, empty when absent or of another kind.
std::string jsonText(const nlohmann::ordered_json& object, const char* key);

// A fake server's clock: the real one moved by a settable offset (the fakes
// run on their own threads, so they keep real time).
class FakeClock {
public:
    int64_t nowMs() const;
    std::atomic<int64_t> offsetMs{0};
};

// Signs answers with one test key under one key id.
class ResponseSigner {
public:
    ResponseSigner(const FakeClock& clock, std::string kid);

    const std::string& kid() const { return _kid; }
    // Key id -> public key (standard base64), as the client's trusted keys.
    std::map<QString, QString> publicKeys() const;

    // A JSON answer with "date"; signed when the request carries a response
    // nonce and `sign` holds.
    testsrv::Response answer(
        const testsrv::RecordedRequest& req, int status, const nlohmann::ordered_json& body, bool sign = true) const;
    // Adds "date" and, when asked for, the signature to any answer.
    void finish(const testsrv::RecordedRequest& req, testsrv::Response& r, bool sign = true) const;

private:
    const FakeClock& _clock;
    std::string _kid;
    crypto::Ed25519KeyPair _key;
};

} // namespace quorvell::test
