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
    static void setForeground(AppController& c, bool on) { c._service.appInForeground = on; }
    static void setRelayOnline(AppController& c, bool on) { c._service.relayOnline = on; }
    static int64_t pumpPeriodMs(const AppController& c) { return c._connectivity->pumpTimer().periodMs(); }
    static bool heartbeatActive(const AppController& c) { return c._connectivity->heartbeatTimer().isActive(); }
    static bool watchdogActive(const AppController& c) { return c._connectivity->serviceWatchdogTimer().isActive(); }
    static bool pumpActive(const AppController& c) { return c._connectivity->pumpTimer().isActive(); }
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
    static void relayConnectionChanged(AppController& c, RelaySession* s, bool online)
    {
        c._connectivity->_handleRelayConnectionChanged(s, online);
    }
    static void relayServerError(AppController& c, const QString& code, const QString& message)
    {
        c._connectivity->_onRelayServerError(code, message);
    }
    static bool relayRepairRunning(const AppController& c) { return c._service.relayServerErrorHandling; }
    static int64_t relayRepairAtMs(const AppController& c) { return c._service.relayServerErrorAtMs; }
    static void installKeys(AppController& c, std::unique_ptr<KeysClient> keys) { c._keys = std::move(keys); }
    static std::unique_ptr<KeysClient> takeKeys(AppController& c) { return std::move(c._keys); }
    // The store, handed on as the background fetch's creator opens its own.
    static std::unique_ptr<AppDb> takeStore(AppController& c)
    {
        c._ratchetV3.reset();
        return std::move(c._db);
    }
    static QCoro::Task<void> flushOutboundOnResume(AppController& c) { return c._foreground->_flushOutboundOnResume(); }
    static void setTransportBlocked(AppController& c, bool blocked) { c._service.transportBlocked = blocked; }
    static bool watchdogBusy(const AppController& c) { return c._service.serviceWatchdogBusy; }
    static void installRelay(AppController& c, std::unique_ptr<RelaySession> relay) { c._relay = std::move(relay); }
    static QCoro::Task<void> applyTransportFlags(AppController& c, TransportFlags flags)
    {
        return c._transportPaths->_applyTransportFlagsRecord(flags);
    }
    static void setEndpointKeys(AppController& c, QStringList keys)
    {
        c._transportPaths->setEndpointKeysForTesting(std::move(keys));
    }
    static void installServerConfig(AppController& c, std::unique_ptr<ServerConfigRepository> repo)
    {
        c._config->setRepositoryForTesting(std::move(repo));
    }
    static QCoro::Task<void> rebindRelayRuntime(AppController& c)
    {
        return c._connectivity->_rebindRelayRuntimeForCurrentIdentity(c._preferences());
    }
    static QCoro::Task<void> ensureForegroundLease(AppController& c)
    {
        return c._connectivity->_ensureForegroundRatchetLease();
    }
    static void setForegroundLeaseUntil(AppController& c, int64_t ms) { c._service.foregroundLeaseUntilMs = ms; }
    static int64_t foregroundLeaseUntil(const AppController& c) { return c._service.foregroundLeaseUntilMs; }
    static bool hasRelayCompanions(const AppController& c) { return c._connectivity->hasRelayCompanions(); }
    static bool hasRatchetManagers(const AppController& c) { return c._ratchetV1 && c._ratchetV3; }
    static void kickOutbox(AppController& c) { c._connectivity->_kickRelayOutbox(); }
    static void kickInbox(AppController& c) { c._connectivity->_kickRelayInbox(); }
    static void scheduleReconnectKick(AppController& c) { c._connectivity->_scheduleRelayReconnectKick(); }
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
    static QCoro::Task<bool> handleDelivered(AppController& c, QString msgId, QString ciphertextB64,
        bool fromQuarantineReplay = false, int64_t parkedAtMs = 0)
    {
        return c._inboundService->_handleDelivered(
            std::move(msgId), std::move(ciphertextB64), fromQuarantineReplay, parkedAtMs);
    }
    // As the relay client calls it: the journal row stays for the relay's
    // seen-mark commit.
    static QCoro::Task<bool> handleDeliveredFromRelay(AppController& c, QString msgId, QString ciphertextB64)
    {
        return c._inboundService->_handleDelivered(std::move(msgId), std::move(ciphertextB64), false, 0, true);
    }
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
    static QCoro::Task<void> reverifyDevice(AppController& c, QString cachedProfile, QString device)
    {
        return c._inboundService->_reverifyDeviceProfileMappingInBackground(
            std::move(cachedProfile), std::move(device));
    }
    static void setKnownOwnDevices(AppController& c, const QStringList& ids)
    {
        for (const QString& id : ids) {
            c._devices->_rememberOwnDeviceId(id);
        }
    }
    static bool russianEvents(const AppController& c) { return c._settingsService->_isRussianSystemEventLocale(); }

    // Receipts owed to peers.
    // While held, every flush request only marks one more run as wanted.
    static void holdReceiptFlush(AppController& c, bool held) { c._delivery->holdReceiptFlushForTest(held); }

    // Sending.
    static RatchetSessionManagerV3* ratchet(const AppController& c) { return c._ratchetV3.get(); }
    static QCoro::Task<QStringList> listRecipients(AppController& c, const QString& peer, bool force = false)
    {
        return c._delivery->_listRecipientDevicesForSend(peer, c._identity.deviceId.value_or(QString()), force);
    }
    static size_t parkedCount(const AppController& c, const QString& peer)
    {
        const auto& queue = c._delivery->noDeviceQueue();
        const auto it = queue.find(peer);
        return it == queue.end() ? 0 : it->second.size();
    }
    static QCoro::Task<void> flushParked(
        AppController& c, const QString& peer, const QStringList& devices, std::optional<int64_t> nowMs = {})
    {
        return c._delivery->_flushPendingNoDeviceEntries(nowMs.value_or(c._ctx.clock().nowMs()), peer, devices);
    }
    static QCoro::Task<void> retryParked(AppController& c) { return c._delivery->_retryPendingNoDeviceSend(); }
    static int64_t lookupCooldownUntil(const AppController& c, const QString& peer)
    {
        return c._delivery->deviceLookupCooldownUntilMs(peer);
    }
    static QCoro::Task<int> sendSelfMirror(AppController& c, const QString& text)
    {
        return c._delivery->_sendSelfMirrorControl(text);
    }
    static QCoro::Task<void> mirrorArchived(AppController& c, const QString& convoId, bool archived)
    {
        return c._delivery->_mirrorConvoStateToOwnDevices(
            convoId, archived, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
    }
    static QCoro::Task<void> mirrorFolderDeleted(AppController& c, const QString& folderId)
    {
        return c._delivery->_mirrorFolderToOwnDevices(folderId, {}, true, std::nullopt, QString(), 0);
    }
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
