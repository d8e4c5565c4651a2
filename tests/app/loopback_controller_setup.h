#pragma once

// The loopback key server and fake relay readied for one controller: both
// answer their health checks, the runtime's preferences name the device,
// and the relay's response-signing keys are trusted.

#include "config/relay_response_keys.h"
#include "core/preferences_store.h"
#include "servers/loopback_server.h"
#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"

#include <QString>

namespace quorvell::test {

inline void prepareLoopbackServers(
    TestRuntime& rt, testsrv::LoopbackServer& keys, FakeRelay& relay, const QString& deviceId, const QString& profileId)
{
    keys.route("GET", "/health",
        [](const testsrv::RecordedRequest&) { return testsrv::Response::text(200, R"({"status":"ok"})"); });
    relay.route("GET", "/health", [](const testsrv::RecordedRequest&) {
        return testsrv::Response::text(200, R"({"status":"ok","service":"relay"})");
    });
    PreferencesStore& prefs = rt.installPrefs();
    prefs.setString(QStringLiteral("device_id"), deviceId);
    prefs.setString(QStringLiteral("profile_id"), profileId);
    for (const auto& [kid, key] : relay.responseKeys()) {
        rt.ctx.slot<RelayResponseKeys>().set(kid, key);
    }
}

} // namespace quorvell::test
