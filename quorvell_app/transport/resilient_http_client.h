#pragma once

// The hardened HTTP client every server client sends through: it never
// follows redirects (the caller sees the 3xx answer), stamps each request
// with the application's build number, and lets the "date" of an answer that
// came directly (or over a fixed-address path) correct the server clock.

#include "transport/http_message.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <stdexcept>

class QNetworkAccessManager;

namespace quorvell {

class RuntimeContext;
class ServerClock;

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

// Whether an answer that came over the named path kind may set the clock:
// none, "direct" and "ip" (trimmed, any case) may.
bool trustsDateFrom(const QByteArray& pathKind);

class ResilientHttpClient {
public:
    // buildNumber empty: no build header.
    ResilientHttpClient(RuntimeContext& ctx, QString buildNumber);
    ~ResilientHttpClient();
    ResilientHttpClient(const ResilientHttpClient&) = delete;
    ResilientHttpClient& operator=(const ResilientHttpClient&) = delete;

    // One request and its whole answer. Throws HttpTransportError when no
    // answer came (HttpTimeoutError when the request's time limit passed);
    // any HTTP status is an answer.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // Drops the connections; later sends open new ones.
    void close();

    const QString& buildNumber() const { return _buildNumber; }

private:
    RuntimeContext& _ctx;
    ServerClock& _clock;
    QString _buildNumber;
    std::unique_ptr<QNetworkAccessManager> _nam;
};

} // namespace quorvell
