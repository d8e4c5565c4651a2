#pragma once

// The loopback key server and fake relay readied for one controller: both
// answer their health checks and the runtime's preferences name the device;
// trustLoopbackRelay has a controller trust the relay's response-signing keys.

#include "app_controller_peer.h"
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
}

// The fake relay's response keys as the controller's account would have them
// from a verified configuration (before init).
inline void trustLoopbackRelay(AppController& c, FakeRelay& relay)
{
    for (const auto& [kid, key] : relay.responseKeys()) {
        AppControllerTestPeer::relayResponseKeys(c).set(kid, key);
    }
}

} // namespace quorvell::test
