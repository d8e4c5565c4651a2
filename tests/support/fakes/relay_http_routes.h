#pragma once

// Routes of the relay's signed HTTP API for tests, on a loopback server:
// each expected request is answered only when its signature verifies over
// the canonical text the test names (the servers' shared check), so a
// golden table states what the relay rebuilds, independently of the client.

#include "servers/loopback_server.h"

#include <QByteArray>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvell::test {

class RelayHttpRoutes {
public:
    // Registers on a server the test owns (the fake relay's, or a bare one).
    explicit RelayHttpRoutes(testsrv::LoopbackServer& server);

    void addDevice(const std::string& deviceId, const QByteArray& identityPub);

    // method + path (as sent, percent-encoded) answered with status and body
    // once the request's headers carry a valid signature of `canonical`
    // (the text up to its "ts_ms" line) by the device it names; else 401
    // {"message": <why>} and the refusal is recorded.
    void expectSigned(const std::string& method, const std::string& path, const std::string& canonical,
        int status = 200, std::string body = "{}", std::string contentType = "application/json");
    // An answer without any signature check.
    void answer(const std::string& method, const std::string& path, int status, std::string body,
        std::string contentType = "application/json");

    std::vector<std::string> refusals() const;

private:
    testsrv::LoopbackServer& _server;
    mutable std::mutex _mutex;
    std::map<std::string, QByteArray> _devices;
    std::vector<std::string> _refusals;
};

} // namespace quorvell::test
