#pragma once

// Signed answers of the key server and the relay: the client sends a fresh
// nonce in "x-quorvell-resp-nonce", the server signs a canonical text of its
// answer ("x-quorvell-resp-sig"), and the client checks it with a trusted
// Ed25519 key. A switch from the signed server configuration decides whether
// a failed check only gets logged or refuses the answer.

#include "transport/http_message.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace quorvell {

class RuntimeContext;
class ResilientHttpClient;

enum class ResponseAuthOutcome { ok, noKey, missing, bad };

QString responseAuthOutcomeName(ResponseAuthOutcome outcome);

// Key id -> 32-byte Ed25519 public key in standard base64.
using TrustedResponseKeys = std::map<QString, QString>;

// The key server's built-in response keys ("cfg1", "cfg2").
const TrustedResponseKeys& builtinResponseKeys();

class ServerUnauthenticatedException : public std::runtime_error {
public:
    ServerUnauthenticatedException(QString route, ResponseAuthOutcome outcome);
    const QString& route() const { return _route; }
    ResponseAuthOutcome outcome() const { return _outcome; }
    QString text() const;

private:
    QString _route;
    ResponseAuthOutcome _outcome;
};

// 16 fresh random bytes in standard base64.
QString newResponseNonce();
// The URL's path, plus "?" and the query when it has one, as sent.
QString responseSignedTarget(const QUrl& url);
// Key-server GET paths whose answers must be signed.
bool responseSignedPath(const QString& path);
// Relay paths whose answers must be signed (GET only).
bool relayResponseSignedPath(const QByteArray& method, const QString& path);
// The canonical text the server signs.
QByteArray responseCanonicalText(const QString& kid, const QByteArray& method, const QString& target,
    const QString& nonce, int64_t ts, int status, const QByteArray& body);
ResponseAuthOutcome verifyResponseSignature(const QByteArray& body, const std::optional<QByteArray>& header,
    const QByteArray& method, const QString& nonce, int status, const QString& target,
    const std::optional<TrustedResponseKeys>& trustedKeys = std::nullopt);

// Per-runtime memory of which failures were logged already.
class ResponseAuthStats {
public:
    static QString routeKind(const QString& target);
    // Logs the first occurrence of each (outcome, route kind) other than ok / noKey.
    static void record(RuntimeContext& ctx, ResponseAuthOutcome outcome, const QString& target);

private:
    std::mutex _mutex;
    std::set<std::pair<int, QString>> _seen;
};

// The runtime's enforcement switch, stored as "server_auth_enforced_v1". A
// runtime slot (of(ctx)): every signed-response check of every client of the
// runtime reads it, checkSignedResponse among them with no owner to pass it
// in, and it is stored once per runtime, not per account or service.
class ServerAuthEnforcement {
public:
    static constexpr const char* kPrefKey = "server_auth_enforced_v1";

    static ServerAuthEnforcement& of(RuntimeContext& ctx);

    // Reads the stored switch once (every check waits for it).
    void ensureRestored(RuntimeContext& ctx);
    bool enforced() const { return _enforced; }
    // Called when the server configuration's signed switch verified.
    void applyVerified(RuntimeContext& ctx, bool value);
    // Builds the refusal, keeps it as the last rejection and logs it.
    ServerUnauthenticatedException reject(RuntimeContext& ctx, ResponseAuthOutcome outcome, const QString& target);
    const std::optional<ServerUnauthenticatedException>& lastRejection() const { return _lastRejection; }
    // Told whenever the last rejection changes (the interface shows a warning).
    std::function<void()> onLastRejectionChanged;

    ServerAuthEnforcement() = default;

private:
    bool _restored = false;
    bool _enforced = false;
    std::optional<ServerUnauthenticatedException> _lastRejection;
};

// The relay's HTTP client: requests to the signed routes carry a response
// nonce and their answers are checked with the keys the provider gives.
class SignedResponseClient {
public:
    using KeyProvider = std::function<TrustedResponseKeys()>;

    SignedResponseClient(RuntimeContext& ctx, std::unique_ptr<ResilientHttpClient> inner, KeyProvider keys);
    ~SignedResponseClient();

    // Throws ServerUnauthenticatedException when enforcement refuses the answer.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    void close();
    void abortAll();
    ResilientHttpClient& inner() { return *_inner; }

private:
    RuntimeContext& _ctx;
    std::unique_ptr<ResilientHttpClient> _inner;
    KeyProvider _keys;
};

// Applies the check to one answer: records the outcome and, with
// enforcement on, throws for a missing or bad signature (429 and 5xx exempt).
void checkSignedResponse(RuntimeContext& ctx, const HttpRequest& request, const QString& nonce,
    const HttpResponse& response, const std::optional<TrustedResponseKeys>& keys);

} // namespace quorvell
