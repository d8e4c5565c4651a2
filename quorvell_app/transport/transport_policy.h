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
    static TransportPolicyResult evaluate(const QUrl& keysUrl, const QUrl& relayHttpUrl, const QUrl& relayWsUrl);
    // "localhost", "::1" (bracketed or not) or an IPv4 address in
    // 127.0.0.0/8 written as an address; a name that merely starts with
    // "127." is not loopback.
    static bool _isLoopbackHost(const QString& host);
};

} // namespace quorvell
