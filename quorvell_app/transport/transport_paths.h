#pragma once

// The application's side of the local transport proxy: what it tells the
// proxy (endpoint list, remembered paths, network, Tor allowance, the
// user's HTTPS proxy and SOCKS address), starting, updating and stopping
// it, newer signed endpoint lists, and which requests go through it and
// how they are pointed at its loopback port.

#include "core/json_fwd.h"
#include "transport/http_message.h"
#include "transport/transport_core.h"

#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvell {

struct TransportStatus {
    int64_t port = 0;
    std::optional<QString> currentKind;
    QString networkId;
    QString memoryJson = QStringLiteral("{}");

    // None for a text that is not a status object of the right shape.
    static std::optional<TransportStatus> parse(const QString& json);
};

class TransportPaths {
public:
    TransportPaths(bool allowTor, QString endpointListJson, TransportCore core, const QUrl& keysBaseUrl,
        QString pathMemoryJson, QString networkId, QString proxyHost, int proxyPort, const QUrl& relayBaseUrl,
        QString socksAddr);

    bool active() const { return _port > 0 && !_proxyToken.isEmpty(); }
    uint16_t port() const { return _port; }
    const QString& endpointListJson() const { return _endpointListJson; }
    int64_t issuedAtMs() const { return _issuedAtMs; }

    bool start();
    void stop();
    std::optional<TransportStatus> status() const;
    std::optional<QString> snapshotMemoryJson() const;
    // The endpoint list with the user's proxy and SOCKS paths added.
    Json effectiveList() const;
    // True when the library accepted the document as newer than the held list.
    bool applySignedList(int64_t nowMs, const QString& signedDocument, const QString& publicKeyB64);
    void setAllowances(bool allowTor);
    void setUserPaths(std::optional<QString> proxyHost = std::nullopt, std::optional<int> proxyPort = std::nullopt,
        std::optional<QString> socksAddr = std::nullopt);

    // Routing of the HTTP and WebSocket layer.
    bool handles(const QUrl& url) const;
    QString upstreamFor(const QUrl& url) const;
    HttpHeaders headersFor(const QUrl& url) const;
    QUrl rewrite(const QUrl& url) const;

    // The built-in list used until a signed one is stored. fallbackAddresses:
    // lower-cased host -> address (the name-lookup fallback table).
    static QString bootstrapListJson(
        const std::map<QString, QString>& fallbackAddresses, const QUrl& keysBaseUrl, const QUrl& relayBaseUrl);
    // Whether an answer that came over this path kind may correct the server clock.
    static bool trustsDateFrom(const std::optional<QString>& kind);

    // "host:port" in lower case; the port defaults by scheme (443 for https and wss, else 80).
    static QString _origin(const QUrl& url);
    static int64_t _issuedAtOf(const QString& listJson);
    QString _policyJson() const;

private:
    void _push();

    TransportCore _core;
    QString _keysOrigin;
    QString _relayOrigin;
    QString _endpointListJson;
    QString _pathMemoryJson;
    QString _networkId;
    bool _allowTor = false;
    QString _proxyHost;
    int _proxyPort = 443;
    QString _socksAddr;
    uint16_t _port = 0;
    QString _proxyToken;
    int64_t _issuedAtMs = 0;
};

// The running proxy of one runtime (ctx.slot<ActiveTransportPaths>()): the
// controller sets it once the proxy has started and clears it before the
// proxy stops. The HTTP and WebSocket clients read it at every request, so a
// client made before the proxy started goes through it and none is left
// pointing at a proxy that stopped.
class ActiveTransportPaths {
public:
    std::shared_ptr<const TransportPaths> current() const;
    void set(std::shared_ptr<const TransportPaths> paths);

private:
    mutable std::mutex _mutex;
    std::shared_ptr<const TransportPaths> _paths;
};

// Link readers: "quorvell://endpoints#<base64url of a signed endpoint
// document>" gives the document text; "quorvell://proxy#host[:port]" (or
// the link host's "/proxy" path with the same fragment) gives host and port.
std::optional<QString> tryParseTransportEndpointsUri(const QUrl& uri);
std::optional<std::pair<QString, int>> tryParseTransportProxyUri(const QUrl& uri);
std::optional<std::pair<QString, int>> tryParseTransportProxyUri(const QUrl& uri, const QString& linkHost);

} // namespace quorvell
