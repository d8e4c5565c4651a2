#pragma once

// One golden row per relay HTTP operation: the request it must send
// (method, encoded path and query, body bytes with their key order) and the
// canonical text the relay rebuilds and verifies. Run against a loopback
// relay, directly or through the transport proxy.

#include "transport/relay_http_api.h"

#include "servers/loopback_server.h"
#include "support/fakes/relay_http_routes.h"

#include <string>
#include <vector>

namespace quorvell::test {

// The device every row signs as.
inline constexpr const char* kGoldenDevice = "dev-A";

enum class Signing { common, direct, none };

struct Golden {
    const char* name;
    QCoro::Task<void> (*call)(RelayHttpApi&);
    std::string method;
    std::string target; // path and query as sent
    std::string body; // exact bytes; empty: none
    std::string canonical; // up to the "ts_ms" line; empty for unsigned requests
    Signing signing;
    std::string answer;
};

const std::vector<Golden>& goldenTable();
std::string roomHead(const std::string& domain, const std::string& room = "r1");

// Registers each row's route, runs it and checks what the relay received:
// the api must sign as kGoldenDevice with client build "rb-9" over a
// hardened client whose own build is "828".
void runGoldenTable(RelayHttpApi& api, testsrv::LoopbackServer& server, RelayHttpRoutes& routes);

} // namespace quorvell::test
