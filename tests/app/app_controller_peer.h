#pragma once

// White-box access to the controller for its own tests, and a relay session
// that records what the controller asks of it.

#include "app/app_controller.h"
#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "crypto/content_crypto_provider.h"
#include "inbound/inbound_service.h"
#include "ratchet/decrypt_worker.h"
#include "server_config/server_config_repository.h"
#include "session/account_session.h"
#include "sessions/session_manager_v3.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"
#include "transport/transport_paths.h"

#include <QDir>

#include <memory>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

namespace quorvell {

struct AppControllerTestPeer {
    static void startRunningSystem(AppController& c) { c._connectivity->_startRunningSystem(c._preferences()); }
    // The session's services, for tests that drive one through its public
    // interface inside a running controller.
    static ConnectivityService& connectivity(AppController& c) { return *c._connectivity; }
    static DeliveryService& delivery(AppController& c) { return *c._delivery; }
    static ReliabilityService& reliability(AppController& c) { return *c._reliability; }
    static InboundService& inbound(AppController& c) { return *c._inboundService; }
    static AccountBackupService& accountBackup(AppController& c) { return *c._accountBackup; }
    static QString environmentServerBinding(const AppController& c) { return c._environmentServerBindingString(); }
    static TransportPathsService& transportPaths(AppController& c) { return *c._transportPaths; }
    static ForegroundService& foreground(AppController& c) { return *c._foreground; }
    static ConfigService& config(AppController& c) { return *c._config; }
    // The service state the controller shares with the connectivity service.
    static ServiceState& service(AppController& c) { return c._service; }
    // Points the controller at loopback servers (before init).
    static void setServers(AppController& c, const QString& keys, const QString& relayHttp, const QString& relayWs)
    {
        c._service.runtimeKeysBaseUrlOverride = keys;
        c._service.runtimeRelayHttpBaseUrlOverride = relayHttp;
        c._service.relayWsUrlForTesting = relayWs;
    }
    // Server names that never resolve: the network phase waits on no server.
    static void setUnreachableServers(AppController& c)
    {
        setServers(c, QStringLiteral("http://keys.invalid"), QStringLiteral("https://relay.invalid"),
            QStringLiteral("wss://relay.invalid/ws"));
    }
    static RelaySession* relay(const AppController& c) { return c._relay.get(); }
    static DevicesService& devices(AppController& c) { return *c._devices; }
    static PeerCommandsService& peerCommands(AppController& c) { return *c._peerCommands; }
    static DesktopLinkService& desktopLink(AppController& c) { return *c._desktopLink; }
    static void installKeys(AppController& c, std::unique_ptr<KeysClient> keys) { c._keys = std::move(keys); }
    // The ids of a signed-in device, in memory only.
    static void setIdentity(AppController& c, const QString& deviceId, const QString& profileId)
    {
        c._identity.deviceId = deviceId;
        c._identity.profileId = profileId;
    }
    static std::unique_ptr<KeysClient> takeKeys(AppController& c) { return std::move(c._keys); }
    // The store, handed on as the background fetch's creator opens its own.
    static std::unique_ptr<AppDb> takeStore(AppController& c)
    {
        c._ratchetV3.reset();
        return std::move(c._db);
    }
    static void installRelay(AppController& c, std::unique_ptr<RelaySession> relay) { c._relay = std::move(relay); }
    static QCoro::Task<void> rebindRelayRuntime(AppController& c)
    {
        return c._connectivity->_rebindRelayRuntimeForCurrentIdentity(c._preferences());
    }
    static bool hasRatchetManagers(const AppController& c) { return c._ratchetV1 && c._ratchetV3; }
    template <class T> static QCoro::Task<T> retryDbBusy(AppController& c, std::function<QCoro::Task<T>()> action)
    {
        return c._retryDbBusy<T>(std::move(action));
    }
    static QString localizedText(const AppController& c, const QString& en, const QString& ru, const QString& uk)
    {
        return c._settingsService->_localizedText(en, ru, uk);
    }
    static QString effectiveTag(const AppController& c)
    {
        return c._settingsService->_effectiveAppLocaleTagForStrings();
    }

    // ---- Receiving ----
    static DecryptWorker& decryptWorker(AppController& c) { return *c._decryptWorker; }
    // The relay's response keys a verified configuration would have set (a
    // test trusts its fake relay's).
    static RelayResponseKeys& relayResponseKeys(AppController& c) { return c._session->resources().relayResponseKeys; }
    static void installRatchetV3(AppController& c, std::unique_ptr<RatchetSessionManagerV3> m)
    {
        c._ratchetV3 = std::move(m);
    }
    static std::unique_ptr<ContentCryptoProvider> takeContentCrypto(AppController& c)
    {
        return std::move(c._contentCrypto);
    }
    static void putContentCrypto(AppController& c, std::unique_ptr<ContentCryptoProvider> p)
    {
        c._contentCrypto = std::move(p);
    }
    static void setKnownOwnDevices(AppController& c, const QStringList& ids)
    {
        for (const QString& id : ids) {
            c._devices->_rememberOwnDeviceId(id);
        }
    }
    static bool russianEvents(const AppController& c) { return c._settingsService->_isRussianSystemEventLocale(); }

    // Sending.
    static RatchetSessionManagerV3* ratchet(const AppController& c) { return c._ratchetV3.get(); }
};

namespace test {

// Counts what the controller asks of the relay; a connect or close can be
// made to fail.
class RecordingRelay final : public RelaySession {
public:
    struct Counters {
        int connects = 0;
        int disconnects = 0;
        int closes = 0;
        int inboxPumps = 0;
        int forcedInboxPumps = 0;
        int outboxPumps = 0;
        int staleMarks = 0;
        int reconnectRequests = 0;
        bool failConnect = false;
        bool failClose = false;
    };
    explicit RecordingRelay(std::shared_ptr<Counters> counters)
        : _c(std::move(counters))
    {
    }
    QCoro::Task<void> connect() override
    {
        ++_c->connects;
        if (_c->failConnect) {
            throw std::runtime_error("connection refused");
        }
        co_return;
    }
    QCoro::Task<void> disconnect() override
    {
        ++_c->disconnects;
        co_return;
    }
    QCoro::Task<void> close() override
    {
        ++_c->closes;
        if (_c->failClose) {
            throw std::runtime_error("relay close failed");
        }
        co_return;
    }
    QCoro::Task<void> pumpInbox(bool force) override
    {
        ++_c->inboxPumps;
        _c->forcedInboxPumps += force ? 1 : 0;
        co_return;
    }
    QCoro::Task<void> pumpOutbox() override
    {
        ++_c->outboxPumps;
        co_return;
    }
    void markWsStaleAndReconnect(bool) override { ++_c->staleMarks; }
    void requestReconnect() override { ++_c->reconnectRequests; }
    QCoro::Task<ServiceHealthStatus> healthStatus() override
    {
        ServiceHealthStatus s;
        s.reachable = true;
        s.status = QStringLiteral("ok");
        s.service = QStringLiteral("relay");
        co_return s;
    }

private:
    std::shared_ptr<Counters> _c;
};

// Threads of this process.
inline int threadCount()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Sockets this process holds open (of every kind: the loopback servers' own
// listening and accepted ones count too).
inline int socketCount()
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = fds.filePath(fd).toLocal8Bit();
        const ssize_t n = ::readlink(path.constData(), target, sizeof(target) - 1);
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("socket:")) {
            ++count;
        }
    }
    return count;
}

} // namespace test
} // namespace quorvell
