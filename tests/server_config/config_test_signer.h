#pragma once

// Signs configuration documents in tests with freshly generated Ed25519 keys.

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "server_config/config_signatures.h"

#include <string>

namespace quorvell::test {

class ConfigSigner {
public:
    ConfigSigner()
        : _first(crypto::ed25519Generate())
        , _second(crypto::ed25519Generate())
        , _stranger(crypto::ed25519Generate())
    {
    }

    enum class Key { first, second, stranger };

    ConfigKeys keys() const { return {b64EncodeStd(_first.publicKey), b64EncodeStd(_second.publicKey)}; }

    std::string sign(const std::string& text, Key key = Key::first) const
    {
        const auto& pair = key == Key::first ? _first : (key == Key::second ? _second : _stranger);
        return b64EncodeStd(crypto::ed25519Sign(pair.seed, QByteArray::fromStdString(text)));
    }

    // Puts `block` under `name` and its signature beside it.
    void putBlock(Json& doc, const std::string& name, Json block, Key key = Key::first) const
    {
        doc[name] = block;
        doc[name + "_signature"] = sign(signingMessage(name, block), key);
    }

    void putPayload(Json& doc, int64_t issuedAtMs, Key key = Key::first) const
    {
        Json payload = Json::object();
        payload["issued_at_ms"] = issuedAtMs;
        doc["payload"] = payload;
        doc["signature"] = sign(payloadSigningMessage(payload), key);
    }

private:
    crypto::Ed25519KeyPair _first;
    crypto::Ed25519KeyPair _second;
    crypto::Ed25519KeyPair _stranger;
};

} // namespace quorvell::test
