#pragma once

// A configuration service over a fake of its neighbours: the account's ids,
// the preferences of the test runtime, an in-memory key-value table, and a
// configuration source that serves what the test composes, signed with the
// test keys.

#include "config/config_service.h"
#include "server_config/config_test_signer.h"
#include "server_config/server_config_repository.h"
#include "sessions/encryption_switches.h"
#include "support/test_runtime.h"
#include "transport/relay_response_keys.h"

#include <QHash>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell::test {

class ComposedConfigSource : public ServerConfigSource {
public:
    QCoro::Task<Json> getConfig() override
    {
        if (fail) {
            throw std::runtime_error("key server unreachable");
        }
        Json copy = document;
        co_return copy;
    }
    Json document = Json::object();
    bool fail = false;
};

class NoIssuedAtYet : public ConfigIssuedAtStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return std::nullopt; }
    QCoro::Task<void> write(QString) override { co_return; }
};

class FakeConfigHost final : public ConfigHost {
public:
    QString deviceId() const override { return device; }
    QString profileId() const override { return profile; }
    bool backgroundInboundRuntime() const override { return background; }
    bool transportBlocked() const override { return blocked; }
    PreferencesStore* preferences() override { return prefs; }
    bool localKvOpen() const override { return kvOpen; }
    QCoro::Task<std::optional<QString>> localKvGet(QString key) override
    {
        co_return kv.contains(key) ? std::optional(kv.value(key)) : std::nullopt;
    }
    QCoro::Task<void> localKvSet(QString key, QString value) override
    {
        kv.insert(key, value);
        co_return;
    }
    std::shared_ptr<ServerConfigSource> configSource() override
    {
        ++sourcesMade;
        return source;
    }
    void multideviceFlagsApplied(const MultideviceFlags&) override { }
    void client2FlagsApplied(const Client2Flags&) override { }
    void disappearingFlagsApplied() override { }
    void healThrottlePersistenceOn() override { }
    QCoro::Task<void> applyTransportFlags(const ServerConfigRepository&) override { co_return; }
    void serverConfigApplied() override { ++applied; }

    QString device = QStringLiteral("dev-cfg-1");
    QString profile = QStringLiteral("prof-cfg-1");
    bool background = false;
    bool blocked = false;
    PreferencesStore* prefs = nullptr;
    bool kvOpen = true;
    QHash<QString, QString> kv;
    std::shared_ptr<ComposedConfigSource> source = std::make_shared<ComposedConfigSource>();
    int sourcesMade = 0;
    int applied = 0;
};

class ConfigServiceFixture : public RuntimeTest {
protected:
    void SetUp() override
    {
        host.prefs = &installPrefs();
        start();
    }
    // A fresh service (a new session of the same account) whose repository
    // fetches from the test's source.
    void start()
    {
        service = std::make_unique<ConfigService>(ctx, ratchetSwitches, roomSenderKeySwitches, relayResponseKeys, host);
        service->startLocal();
        service->setRepositoryForTesting(std::make_unique<ServerConfigRepository>(
            ctx, host.source, std::make_shared<NoIssuedAtYet>(), signer.keys()));
    }
    // Serves `blocks` (name -> block), signed unless named in `unsignedBlock`.
    void serve(const std::vector<std::pair<std::string, Json>>& blocks, const std::string& unsignedBlock = {})
    {
        Json doc = Json::object();
        signer.putPayload(doc, nowMs());
        for (auto [name, block] : blocks) {
            block["issued_at_ms"] = nowMs();
            signer.putBlock(
                doc, name, block, name == unsignedBlock ? ConfigSigner::Key::stranger : ConfigSigner::Key::first);
        }
        host.source->document = doc;
    }
    void refresh() { drive(service->refreshServerConfigNow()); }
    static Json block(const char* text) { return *parseJson(std::string_view(text)); }

    ConfigSigner signer;
    FakeConfigHost host;
    // What the account's session holds for the service to set; kept across
    // the fresh services of one test, as a session keeps them.
    RatchetSessionSwitches ratchetSwitches;
    RoomSenderKeySwitches roomSenderKeySwitches;
    RelayResponseKeys relayResponseKeys;
    std::unique_ptr<ConfigService> service;
};

} // namespace quorvell::test
