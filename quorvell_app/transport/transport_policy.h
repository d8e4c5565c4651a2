#pragma once

// The start-up check that the server addresses use secure schemes: plain
// "http" and "ws" pass only for a loopback host.

#include <QString>
#include <QUrl>

#include <optional>

namespace quorvell {

struct TransportPolicyResult {
    bool allowed = true;
    std::optional<QString> reason;
};

class TransportPolicy {
public:
    // Whether this build lets plain schemes through for any host: only a
    // development build configured with QUORVELL_ALLOW_INSECURE_TRANSPORT=ON.
    static const bool kAllowInsecureTransport;

    static TransportPolicyResult evaluate(const QUrl& keysUrl, const QUrl& relayHttpUrl, const QUrl& relayWsUrl);
    // evaluate() with the build's switch given: with allowInsecure, "http"
    // and "ws" pass for any host (missing and unknown schemes still fail).
    static TransportPolicyResult _evaluate(
        const QUrl& keysUrl, const QUrl& relayHttpUrl, const QUrl& relayWsUrl, bool allowInsecure);
    // "localhost", "::1" (bracketed or not) or an IPv4 address in
    // 127.0.0.0/8 written as an address; a name that merely starts with
    // "127." is not loopback.
    static bool _isLoopbackHost(const QString& host);
};

} // namespace quorvell
