#pragma once

// What the session's configuration service reaches of the controller: the
// account's ids, the preferences and the store's key-value table, the key
// server as the configuration's source, and the families still in the
// controller that follow an applied block.

#include "app/app_controller.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/runtime_context.h"
#include "server_config/server_config_repository.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "transport/keys_client.h"
#include "version/app_package_info.h"

#include <QUrl>

namespace quorvell {

// The configuration as the key server serves it.
class KeysConfigSource final : public ServerConfigSource {
public:
    explicit KeysConfigSource(KeysClient& keys)
        : _keys(keys)
    {
    }
    QCoro::Task<Json> getConfig() override { return _keys.getConfig(); }

private:
    KeysClient& _keys;
};

struct AppController::ConfigWiring final : ConfigHost {
    explicit ConfigWiring(AppController& controller)
        : c(controller)
    {
    }

    QString deviceId() const override { return c._identity.deviceId.value_or(QString()); }
    QString profileId() const override { return c._identity.profileId.value_or(QString()); }
    bool backgroundInboundRuntime() const override { return c._identity.backgroundInboundRuntime; }
    bool transportBlocked() const override { return c._service.transportBlocked; }
    PreferencesStore* preferences() override { return c._prefs.get(); }
    bool localKvOpen() const override { return c._db != nullptr; }
    QCoro::Task<std::optional<QString>> localKvGet(QString key) override
    {
        co_return co_await c._db->kv().localKvGet(std::move(key));
    }
    QCoro::Task<void> localKvSet(QString key, QString value) override
    {
        co_await c._db->kv().localKvSet(std::move(key), std::move(value));
    }
    std::shared_ptr<ServerConfigSource> configSource() override
    {
        if (!c._keys) {
            c._keys = std::make_unique<KeysClient>(c._ctx, QUrl(c.keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
        }
        return std::make_shared<KeysConfigSource>(*c._keys);
    }

    void multideviceFlagsApplied(const MultideviceFlags&) override
    {
        if (c._ratchetV3) {
            c._ratchetV3->setLiveSkipJump(c._ratchetLiveSkipJump());
        }
    }
    void client2FlagsApplied(const Client2Flags&) override
    {
        if (c._relay) {
            c._relay->setForceInboxSingleFlight(c._config->client2On(Client2Feature::wakeSingleFlight));
        }
    }
    void disappearingFlagsApplied() override { c._kickDisappearingSweep(); }
    void healThrottlePersistenceOn() override { detach(c._loadHealThrottle(), nullptr, "heal_throttle_load"); }
    QCoro::Task<void> applyTransportFlags(const ServerConfigRepository& repository) override
    {
        return c._transportPaths->_applyTransportFlags(repository);
    }
    void serverConfigApplied() override
    {
        detach(c._transportPaths->_maybeSendTransportReport(), &c._ctx.diag(), "transport_report");
    }

    AppController& c;
};

} // namespace quorvell
