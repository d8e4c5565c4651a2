#pragma once

// The transport paths of one account: whether the local transport proxy
// runs, the user's network settings for it, newer signed endpoint lists, its
// state kept across restarts, and the daily transport report.
//
// The user's switch ("transport_proxy_disabled_v1") and the server's
// ("transport_proxy_server_disabled_v1") are kept apart: the proxy runs only
// while neither turns it off, so a server turning it back on never overrides
// a user who switched it off.

#include "core/lifetime.h"
#include "server_config/flag_families.h"
#include "session/session_service.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvell {

class RuntimeContext;
class ServerConfigRepository;
class TransportPaths;
class TransportPathsHost;
struct TransportReport;
struct TransportStatus;

// The local transport proxy of this runtime: set while it runs. Clients made
// while it runs route through it.
struct TransportPathsState {
    std::shared_ptr<TransportPaths> paths;
    // The keys that verify endpoint lists, tried in order (none: the built-in ones).
    std::optional<QStringList> endpointKeys;
    // The server's transport flags as last applied.
    TransportFlags flags = TransportFlags::defaults();
    // The network the proxy's path memory is kept for, and its kind as the
    // report names it.
    QString transportNetworkId;
    QString transportNetworkKind = QStringLiteral("other");
};

class TransportPathsService final : public SessionService {
public:
    TransportPathsService(RuntimeContext& ctx, TransportPathsHost& host);
    ~TransportPathsService() override;
    TransportPathsService(const TransportPathsService&) = delete;
    TransportPathsService& operator=(const TransportPathsService&) = delete;

    const char* serviceName() const override { return "transport_paths"; }

    // ---- Settings and state ----
    // The proxy may run: neither the user nor the server turned it off.
    bool transportPathsEnabled() const;
    // The user's own switch (the settings screen's).
    bool transportPathsUserEnabled() const;
    bool transportTorAllowed() const;
    QString transportSocksAddr() const;
    QString transportProxyHost() const;
    int transportProxyPort() const;
    bool transportReportsEnabled() const;
    // The running proxy's status; none while it does not run.
    std::optional<TransportStatus> transportStatus() const;
    // The running proxy of this runtime (none while it does not run).
    std::shared_ptr<const TransportPaths> activeTransportPaths() const;
    QCoro::Task<void> setTransportProxy(QString host, int port = 443);
    QCoro::Task<void> setTransportSocks(QString address);
    QCoro::Task<void> setTransportTorAllowed(bool allowed);
    QCoro::Task<void> setTransportPathsEnabled(bool enabled);
    // A signed endpoint document from an endpoint link; true when accepted.
    QCoro::Task<bool> applyTransportEndpointsLink(QString document);
    std::optional<TransportReport> buildTransportReport(int64_t nowMs) const;
    // The built-in keys that verify endpoint lists, first and second.
    static QStringList transportEndpointKeys();
    // Other keys in place of the built-in ones.
    void setEndpointKeysForTesting(QStringList keys) { _transport.endpointKeys = std::move(keys); }

    // ---- Steps the rest of the account calls ----
    // Starts the proxy unless it runs or is switched off; a failure is logged.
    QCoro::Task<void> _initTransportPaths();
    // Stops the proxy, keeping its path memory and endpoint list.
    QCoro::Task<void> _shutdownTransportPaths();
    QCoro::Task<void> _refreshTransportEndpoints(std::shared_ptr<TransportPaths> paths);
    bool _applySignedEndpoints(TransportPaths& paths, const QString& document);
    // The server's transport flags of an applied configuration.
    QCoro::Task<void> _applyTransportFlags(const ServerConfigRepository& repository);
    QCoro::Task<void> _applyTransportFlagsRecord(TransportFlags flags);
    // At most one report a day, while the server and the user allow it.
    QCoro::Task<void> _maybeSendTransportReport();

private:
    RuntimeContext& _ctx;
    TransportPathsHost& _host;
    TransportPathsState _transport;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
