#include "transport/transport_policy.h"

#include <QHostAddress>
#include <QStringList>

namespace quorvell {

namespace {

std::optional<QString> problemOf(const QString& label, const QUrl& url, std::initializer_list<const char*> allowed,
    const char* secure, bool allowInsecure)
{
    const QString text = url.toString();
    const QString scheme = url.scheme().toLower();
    if (scheme.isEmpty()) {
        return label + QStringLiteral(" URL missing scheme: ") + text;
    }
    bool known = false;
    for (const char* s : allowed) {
        known = known || scheme == QLatin1String(s);
    }
    if (!known) {
        return label + QStringLiteral(" URL has unsupported scheme \"") + scheme + QStringLiteral("\": ") + text;
    }
    if (!allowInsecure && scheme != QLatin1String(secure) && !TransportPolicy::_isLoopbackHost(url.host())) {
        return label + QStringLiteral(" URL is insecure in release build: ") + text;
    }
    return std::nullopt;
}

} // namespace

#ifdef QUORVELL_ALLOW_INSECURE_TRANSPORT
const bool TransportPolicy::kAllowInsecureTransport = true;
#else
const bool TransportPolicy::kAllowInsecureTransport = false;
#endif

bool TransportPolicy::_isLoopbackHost(const QString& host)
{
    QString h = host.trimmed().toLower();
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) {
        h = h.mid(1, h.size() - 2);
    }
    if (h.isEmpty()) {
        return false;
    }
    if (h == u"localhost") {
        return true;
    }
    // Only a literal address counts: "127.example.net" is a remote name.
    QHostAddress address;
    if (!address.setAddress(h)) {
        return false;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        return address == QHostAddress(QHostAddress::LocalHostIPv6);
    }
    // setAddress also takes shorthand and hexadecimal forms ("127.1",
    // "0x7f.0.0.1"), which resolvers read differently: only the canonical
    // dotted quad counts.
    if (address.toString() != h) {
        return false;
    }
    return (address.toIPv4Address() >> 24) == 127;
}

TransportPolicyResult TransportPolicy::evaluate(const QUrl& keysUrl, const QUrl& relayHttpUrl, const QUrl& relayWsUrl)
{
    return _evaluate(keysUrl, relayHttpUrl, relayWsUrl, kAllowInsecureTransport);
}

TransportPolicyResult TransportPolicy::_evaluate(
    const QUrl& keysUrl, const QUrl& relayHttpUrl, const QUrl& relayWsUrl, bool allowInsecure)
{
    QStringList problems;
    if (auto p = problemOf(QStringLiteral("Keys"), keysUrl, {"http", "https"}, "https", allowInsecure)) {
        problems.append(*p);
    }
    if (auto p = problemOf(QStringLiteral("Relay HTTP"), relayHttpUrl, {"http", "https"}, "https", allowInsecure)) {
        problems.append(*p);
    }
    if (auto p = problemOf(QStringLiteral("Relay WS"), relayWsUrl, {"ws", "wss"}, "wss", allowInsecure)) {
        problems.append(*p);
    }
    if (problems.isEmpty()) {
        return {};
    }
    return {false,
        QStringLiteral("Transport policy blocked network startup. ") + problems.join(QStringLiteral(" | "))
            + QStringLiteral(". Use HTTPS/WSS, or (dev-only) pass -DQUORVELL_ALLOW_INSECURE_TRANSPORT=true when "
                             "configuring the build.")};
}

} // namespace quorvell
