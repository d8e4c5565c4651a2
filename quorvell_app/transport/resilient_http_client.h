#pragma once

// The hardened HTTP client every server client sends through: it never
// follows redirects (the caller sees the 3xx answer), stamps each request
// with the application's build number, and lets the "date" of an answer that
// came directly (or over a fixed-address path) correct the server clock.

#include "transport/http_message.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace quorvell {

class RuntimeContext;
class ServerClock;
class TransportPaths;

// A request that got no HTTP answer at all (refused, reset, name lookup).
class HttpTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request whose time limit passed before the answer was complete.
class HttpTimeoutError : public HttpTransportError {
public:
    using HttpTransportError::HttpTransportError;
};

// An answer whose body is larger than the client takes in memory.
class HttpBodyTooLargeError : public HttpTransportError {
public:
    using HttpTransportError::HttpTransportError;
};

// An upload body handed over piece by piece as the connection takes it, so
// only one piece is held at a time.
struct HttpBodyStream {
    int64_t length = 0; // the content length, known before sending
    // The next piece, at most maxBytes bytes (an empty answer ends the body
    // early and fails the request). A throw fails the request with that error.
    std::function<QByteArray(int64_t maxBytes)> read;
};

// How a streamed exchange is bounded and where its answer goes.
struct HttpStreamOptions {
    // The upload body; without it the request's own body is sent.
    std::optional<HttpBodyStream> body;
    // Until the answer's head has arrived (sending included); 0: none.
    int64_t headTimeoutMs = 0;
    // From the head until the body is complete; 0: none.
    int64_t bodyTimeoutMs = 0;
    // The longest silence allowed while the body arrives; 0: none. Its
    // HttpTimeoutError names stallMessage and the limit.
    int64_t stallTimeoutMs = 0;
    QString stallMessage = QStringLiteral("download stalled");
    // Called once with the head (status and headers, no body). Answers true
    // to take the body piece by piece through onPiece (the response then has
    // no body), false to have it collected into the response.
    std::function<bool(const HttpResponse& head)> onHead;
    // A throw stops the exchange and the send throws that error.
    std::function<void(const QByteArray& piece)> onPiece;
};

// Whether an answer that came over the named path kind may set the clock:
// none, "direct" and "ip" (trimmed, any case) may.
bool trustsDateFrom(const QByteArray& pathKind);

// The fixed-address list for host names whose lookup fails or whose
// connection stalls: entries "host=address" separated by any run of ",",
// ";" and line breaks. Answers lower-cased host -> the address in its
// canonical text; entries without a host, with an address that is not an IP
// address, or without "=" are skipped; a later entry for a host wins.
std::map<QString, QString> parseHttpDnsFallbacks(const QString& setting);
// The port a connection to the URL goes to: its own when at least 1, else
// 80 for "http" and "ws", 443 for "https" and "wss".
int effectiveConnectionPort(const QUrl& url);

class ResilientHttpClient {
public:
    // buildNumber empty: no build header.
    ResilientHttpClient(RuntimeContext& ctx, QString buildNumber);
    ~ResilientHttpClient();
    ResilientHttpClient(const ResilientHttpClient&) = delete;
    ResilientHttpClient& operator=(const ResilientHttpClient&) = delete;

    // One request and its whole answer. Throws HttpTransportError when no
    // answer came or its body did not arrive whole (HttpTimeoutError when the
    // request's time limit passed, HttpBodyTooLargeError past kMaxBodyBytes);
    // any HTTP status is an answer.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // The same, with a streamed upload body and/or a streamed answer body and
    // separate limits on the head, the body and silences; request.timeoutMs
    // is not used. A listed host's fixed address is tried as in send(), but
    // only while no byte of the body has gone out or come in.
    QCoro::Task<HttpResponse> stream(HttpRequest request, HttpStreamOptions options);
    // Drops the connections; later sends open new ones.
    void close();
    // Ends every request in flight with a transport error, on the event
    // loop's next turn: for an owner that goes away and leaves nobody to
    // wait for the answers.
    void abortAll();

    const QString& buildNumber() const { return _buildNumber; }
    // The cap on answers collected in memory: kMaxBodyBytes unless lowered.
    void setMaxBodyBytes(int64_t bytes) { _maxBodyBytes = bytes; }
    int64_t maxBodyBytes() const { return _maxBodyBytes; }
    // The fixed-address list in use: the build's (QUORVELL_HTTP_DNS_FALLBACKS)
    // until replaced.
    void setDnsFallbacks(const QString& setting) { _dnsFallbacks = parseHttpDnsFallbacks(setting); }
    const std::map<QString, QString>& dnsFallbacks() const { return _dnsFallbacks; }
    // Requests for the key server and the relay go through the local
    // transport proxy while it runs: by default the runtime's running proxy
    // (ActiveTransportPaths) as it is at each request; a proxy set here is
    // used instead, for good.
    void setTransportPaths(std::shared_ptr<const TransportPaths> paths) { _paths = std::move(paths); }
    // The proxy requests go through now; none when they go directly.
    std::shared_ptr<const TransportPaths> transportPaths() const;

    // Size of the pieces a streamed upload body is read in.
    static constexpr int64_t kPieceBytes = 65'536;
    // A listed host's own connection gets this head start before its fixed
    // address is tried; the attempt at the address is bounded by the second.
    static constexpr int64_t kFallbackHeadStartMs = 3'000;
    static constexpr int64_t kFallbackConnectLimitMs = 10'000;
    // The most an answer collected in memory may hold (send(), and stream()
    // without onPiece). The largest answer that legitimately arrives whole is
    // the server copy of a backup, whose upload limits are sized for bodies
    // of some 200,000,000 characters; this is well above that, and still
    // stops a server that sends without end long before memory runs out.
    // Bodies taken piece by piece are bounded by their consumer instead.
    static constexpr int64_t kMaxBodyBytes = 512LL * 1024 * 1024;

private:
    class StreamState;
    struct Attempt;
    // One exchange. connectLimitMs > 0: the request must have gone out by
    // then (else the attempt is abandoned). tlsName: the name the server's
    // certificate must carry when it differs from the URL's host.
    QCoro::Task<HttpResponse> _sendOnce(
        HttpRequest request, int64_t connectLimitMs, QString tlsName, std::shared_ptr<Attempt> attempt);
    // One streamed exchange, bounded the same way; options' own body is not
    // used (body is sent instead).
    QCoro::Task<HttpResponse> _streamOnce(HttpRequest request, const HttpStreamOptions& options,
        std::optional<HttpBodyStream> body, int64_t connectLimitMs, QString tlsName, std::shared_ptr<Attempt> attempt);
    // The fixed address of the URL's host when it is listed and the request
    // goes directly (not through the transport proxy).
    std::optional<QString> _fixedAddressFor(const QUrl& url) const;
    // Aborts the reply when it has not started within limitMs (the attempt
    // records it); the timer to cancel once the reply has finished.
    uint64_t _watchConnection(QNetworkReply* reply, int64_t limitMs, const std::shared_ptr<Attempt>& attempt);
    // Sets redirects off and the build header; the request to hand to Qt.
    QNetworkRequest _prepare(HttpRequest& request) const;
    // Status and headers of a reply; the answer's trusted date sets the clock.
    HttpResponse _head(QNetworkReply& reply);

    RuntimeContext& _ctx;
    ServerClock& _clock;
    QString _buildNumber;
    std::unique_ptr<QNetworkAccessManager> _nam;
    std::shared_ptr<const TransportPaths> _paths;
    std::map<QString, QString> _dnsFallbacks;
    int64_t _maxBodyBytes = kMaxBodyBytes;
};

} // namespace quorvell
