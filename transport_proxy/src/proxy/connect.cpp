#include "proxy/connect.h"

#include "proxy/socks5.h"
#include "proxy/web_roots.h"
#include "tor/tor_slot.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace brisolt {
namespace {

using asio::use_awaitable;

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isIpLiteral(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Parsed once per process; each proxy start copies the certificates into its own store.
const std::vector<X509*>& compiledRoots()
{
    static std::vector<X509*>* roots = [] {
        auto* v = new std::vector<X509*>();
        BIO* bio = BIO_new_mem_buf(kWebPkiRootsPem, static_cast<int>(kWebPkiRootsPemSize));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            v->push_back(cert);
        }
        ERR_clear_error();
        BIO_free(bio);
        return v;
    }();
    return *roots;
}

void addPemRoots(X509_STORE* store, const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
}

asio::awaitable<ConnectResult> openTcp(
    const Shared& shared, std::string host, std::uint16_t port, std::shared_ptr<ConnectCtl> ctl, bool noDelay = true)
{
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else if (auto it = shared.options.resolveMap.find(lower(host)); it != shared.options.resolveMap.end()) {
        if (!it->second.empty()) {
            endpoints.emplace_back(asio::ip::make_address(it->second), port);
        }
    } else {
        tcp::resolver resolver(ex);
        ctl->resolver = &resolver;
        auto results
            = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
        ctl->resolver = nullptr;
        if (ctl->finished) {
            co_return std::string("aborted");
        }
        if (ec) {
            co_return ec.message();
        }
        for (const auto& r : results) {
            endpoints.push_back(r.endpoint());
        }
    }
    if (endpoints.empty()) {
        co_return std::string("could not resolve to any address");
    }
    std::string lastError;
    for (const auto& ep : endpoints) {
        auto box = std::make_unique<BufferedSocket>(ex);
        ctl->lowest = box.get();
        co_await box->stream.async_connect(ep, asio::redirect_error(use_awaitable, ec));
        if (ctl->finished) {
            ctl->lowest = nullptr;
            co_return std::string("aborted");
        }
        if (ec) {
            ctl->lowest = nullptr;
            lastError = ec.message();
            continue;
        }
        if (noDelay) {
            box->stream.set_option(tcp::no_delay(true), ec); // best effort
        }
        co_return AnyStream(std::move(box));
    }
    co_return lastError;
}

asio::awaitable<ConnectResult> tlsOver(AnyStream stream, const std::string& identity, asio::ssl::context& tls)
{
    const bool ip = isIpLiteral(identity);
    if (!ip && !isValidDnsName(identity)) {
        co_return std::string("invalid dns name");
    }
    auto box = makeBox<asio::ssl::stream<AnyStream>>(std::move(stream), tls);
    SSL* ssl = box->stream.native_handle();
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), identity.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, identity.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, identity.c_str());
    }
    error_code ec;
    co_await box->stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return ec.message();
    }
    co_return AnyStream(std::move(box));
}

} // namespace

void ConnectCtl::abort()
{
    if (resolver != nullptr) {
        resolver->cancel();
    }
    if (lowest != nullptr) {
        lowest->close();
    }
}

std::string bracket_v6(std::string_view host)
{
    if (host.find(':') != std::string_view::npos) {
        return "[" + std::string(host) + "]";
    }
    return std::string(host);
}

std::optional<Target> Target::from_base(std::string_view base, std::optional<std::string> dial_host)
{
    for (unsigned char c : base) {
        if (c <= 0x20 || c >= 0x7F) {
            return std::nullopt;
        }
    }
    auto colon = base.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string scheme = lower(base.substr(0, colon));
    Target t;
    if (scheme == "https") {
        t.tls = true;
    } else if (scheme == "http") {
        t.tls = false;
    } else {
        return std::nullopt;
    }
    std::string_view rest = base.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    auto authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view after = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') {
                return std::nullopt;
            }
            portText = tail.substr(1);
        }
    } else {
        auto c = authority.rfind(':');
        host = authority.substr(0, c);
        if (c != std::string_view::npos) {
            portText = authority.substr(c + 1);
        }
    }
    while (!host.empty() && host.front() == '[') {
        host.remove_prefix(1);
    }
    while (!host.empty() && host.back() == ']') {
        host.remove_suffix(1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    t.host = std::string(host);
    if (!portText.empty()) {
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) {
            return std::nullopt;
        }
        unsigned long p = std::stoul(std::string(portText));
        if (p > 65535) {
            return std::nullopt;
        }
        t.port = static_cast<std::uint16_t>(p);
    } else {
        t.port = t.tls ? 443 : 80;
    }
    std::string_view path = after.substr(0, after.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    t.base_path = std::string(path);
    t.dial_host = std::move(dial_host);
    return t;
}

std::optional<Target> Target::resolve(const EndpointList& list, const PathSpec& spec, std::string_view service)
{
    std::optional<std::string> base;
    std::optional<std::string> dial;
    switch (spec.kind()) {
    case PathKind::direct:
    case PathKind::proxy:
    case PathKind::socks:
    case PathKind::tor:
        base = list.service_base(service);
        break;
    case PathKind::ip:
        base = list.service_base(service);
        dial = std::get<PathSpec::Ip>(spec.v).ip;
        break;
    case PathKind::mirror:
        base = spec.target_base(service);
        dial = std::get<PathSpec::Mirror>(spec.v).ip;
        break;
    case PathKind::cdn:
        base = spec.target_base(service);
        break;
    }
    if (!base || base->empty()) {
        return std::nullopt;
    }
    return from_base(*base, std::move(dial));
}

std::string Target::addr() const
{
    return bracket_v6(dial_host ? *dial_host : host) + ":" + std::to_string(port);
}

bool isValidDnsName(std::string_view name)
{
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t labelLen = 0;
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            if (labelLen == 0 || prev == '-') {
                return false;
            }
            labelLen = 0;
        } else {
            bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
            if (!ok || (labelLen == 0 && c == '-') || ++labelLen > 63) {
                return false;
            }
        }
        prev = c;
    }
    return prev != '-' && prev != '.';
}

std::optional<tcp::endpoint> parseSocketAddress(std::string_view text)
{
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto c = text.rfind(':');
        if (c == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, c);
        port = text.substr(c + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) {
        return std::nullopt;
    }
    unsigned long p = std::stoul(std::string(port));
    if (p > 65535) {
        return std::nullopt;
    }
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec || (text.front() == '[') != addr.is_v6()) {
        return std::nullopt;
    }
    return tcp::endpoint(addr, static_cast<std::uint16_t>(p));
}

std::shared_ptr<asio::ssl::context> tls_connector(const ProxyOptions& options)
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    X509_STORE* store = X509_STORE_new();
    for (X509* cert : compiledRoots()) {
        X509_STORE_add_cert(store, cert);
    }
    if (!options.extraRootsPem.empty()) {
        addPemRoots(store, options.extraRootsPem);
    }
    SSL_CTX_set_cert_store(native, store); // takes ownership
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

std::chrono::milliseconds connectTimeout(const Shared& shared, PathKind kind)
{
    if (auto it = shared.options.connectTimeouts.find(kind); it != shared.options.connectTimeouts.end()) {
        return it->second;
    }
    switch (kind) {
    case PathKind::direct:
    case PathKind::ip:
        return std::chrono::seconds(6);
    case PathKind::tor:
        return std::chrono::seconds(60);
    default:
        return std::chrono::seconds(12);
    }
}

asio::awaitable<ConnectResult> maybe_tls(AnyStream stream, const Target& target, asio::ssl::context& tls)
{
    if (!target.tls) {
        co_return std::move(stream);
    }
    co_return co_await tlsOver(std::move(stream), target.host, tls);
}

asio::awaitable<ConnectResult> connect_inner(
    std::shared_ptr<Shared> shared, PathSpec spec, Target target, std::shared_ptr<ConnectCtl> ctl)
{
    ConnectResult opened;
    switch (spec.kind()) {
    case PathKind::direct:
    case PathKind::ip:
    case PathKind::mirror:
    case PathKind::cdn:
        opened = co_await openTcp(*shared, target.dial_host ? *target.dial_host : target.host, target.port, ctl);
        break;
    case PathKind::proxy: {
        const auto& px = std::get<PathSpec::Proxy>(spec.v);
        auto tcpRes = co_await openTcp(*shared, px.host, px.port, ctl);
        if (auto* err = std::get_if<std::string>(&tcpRes)) {
            co_return std::move(*err);
        }
        opened = co_await tlsOver(std::move(std::get<AnyStream>(tcpRes)), px.host, *shared->tls);
        break;
    }
    case PathKind::socks: {
        auto proxyAddr = parseSocketAddress(std::get<PathSpec::Socks>(spec.v).addr);
        if (!proxyAddr) {
            co_return std::string("socks addr");
        }
        auto tcpRes = co_await openTcp(*shared, proxyAddr->address().to_string(), proxyAddr->port(), ctl, false);
        if (auto* err = std::get_if<std::string>(&tcpRes)) {
            co_return std::move(*err);
        }
        AnyStream s = std::move(std::get<AnyStream>(tcpRes));
        auto socksErr = co_await socks5Connect(s, target.host, target.port);
        if (socksErr) {
            co_return std::move(*socksErr);
        }
        opened = std::move(s);
        break;
    }
    case PathKind::tor: {
        auto connector = tor::installed();
        if (!connector) {
            co_return std::string("tor: no Tor connector installed");
        }
        opened = co_await connector->connect(target.host, target.port);
        if (auto* s = std::get_if<AnyStream>(&opened); s && !ctl->finished) {
            ctl->lowest = s->get();
        }
        break;
    }
    }
    if (auto* err = std::get_if<std::string>(&opened)) {
        co_return std::move(*err);
    }
    if (ctl->finished) {
        co_return std::string("aborted");
    }
    co_return co_await maybe_tls(std::move(std::get<AnyStream>(opened)), target, *shared->tls);
}

} // namespace brisolt
