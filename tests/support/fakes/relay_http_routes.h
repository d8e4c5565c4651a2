#pragma once

// The relay's signed HTTP API routes for tests, added to the fake relay
// through its route registration: each expected request is answered only
// when the fake relay's verifier accepts its signature over the canonical
// text the test names, so a golden table states what the relay rebuilds,
// independently of the client.

#include "support/fakes/fake_relay.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace quorvell::test {

class RelayHttpRoutes {
public:
    explicit RelayHttpRoutes(FakeRelay& relay);

    void addDevice(const std::string& deviceId, const QByteArray& identityPub);

    // method + path (as sent, percent-encoded) answered with status and body
    // once the request's headers carry a valid signature of `canonical`
    // (the text up to its "ts_ms" line) by the device it names; else the
    // relay's 401 refusal, recorded in refusals(). JSON answers are signed
    // when the request asks for it.
    void expectSigned(const std::string& method, const std::string& path, const std::string& canonical,
        int status = 200, std::string body = "{}", std::string contentType = "application/json");
    // An answer without any signature check, as given.
    void answer(const std::string& method, const std::string& path, int status, std::string body,
        std::string contentType = "application/json");

    std::vector<std::string> refusals() const { return _relay.refusals(); }

private:
    FakeRelay& _relay;
};

} // namespace quorvell::test
