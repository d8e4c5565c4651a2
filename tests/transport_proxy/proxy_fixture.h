// The proxy test fixture: a TLS loopback upstream that answers for every
// test host name, a proxy started on the shared runtime with test options,
// a "tor" connector that dials 127.0.0.1, and the proxy's log lines.
#pragma once

#include "proxy/proxy.h"

#include "common/diag.h"
#include "runtime/runtime.h"
#include "servers/loopback_server.h"
#include "tor/tor_slot.h"
#include "transport_proxy/proxy_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisolt::test {

namespace ts = quorvell::testsrv;

inline const std::vector<std::string> kUpstreamNames{
    "relay.test", "keys.test", "relay.real", "mirror.test", "mirror.hidden", "cdn.test", "localhost", "127.0.0.1"};

// Connects "tor" paths straight to 127.0.0.1 at the requested port, or hangs.
struct FakeTor : TorConnector {
    std::mutex lock;
    std::vector<std::string> asked;
    bool hang = false;

    asio::awaitable<TorConnectResult> connect(std::string host, std::uint16_t port) override
    {
        {
            std::lock_guard g(lock);
            asked.push_back(host + ":" + std::to_string(port));
        }
        auto ex = co_await asio::this_coro::executor;
        error_code ec;
        if (hang) {
            asio::steady_timer never(ex, std::chrono::hours(1));
            co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return std::string("gave up");
        }
        auto box = makeBox<tcp::socket>(ex);
        co_await box->stream.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return ec.message();
        }
        co_return AnyStream(std::move(box));
    }
    TorState state() override { return TorState::ready(); }
    void set_bridges(std::vector<std::string>) override { }
};

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = new ts::TestCa(); }
    static void TearDownTestSuite()
    {
        delete ca;
        ca = nullptr;
    }

    void SetUp() override
    {
        upstream = std::make_unique<ts::LoopbackServer>(ts::LoopbackServer::Options{true, ca, kUpstreamNames});
        upstream->route("GET", "/v1/x", [](const ts::RecordedRequest&) { return ts::Response::text(200, "ok"); });
        upstream->route(
            "POST", "/v1/x", [](const ts::RecordedRequest& r) { return ts::Response::text(200, "got " + r.body); });
        upstream->route("GET", "/m/v1/x", [](const ts::RecordedRequest&) { return ts::Response::text(200, "ok"); });
        upstream->route("GET", "/v1/stall", [](const ts::RecordedRequest&) { return ts::Response::stall(); });
        upstream->route("POST", "/v1/stall", [](const ts::RecordedRequest&) { return ts::Response::stall(); });
        upstream->webSocket("/ws");
        setLogSink([this](LogLevel, const std::string& text) {
            std::lock_guard g(logLock);
            logs.push_back(text);
        });
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::lock_guard g(logLock);
            for (const auto& l : logs) {
                std::cerr << "  event: " << l << "\n";
            }
        }
        proxy.reset();
        setLogSink({});
        tor::uninstall();
    }

    std::string P() const { return std::to_string(upstream->port()); }

    static EndpointList listOf(const std::string& relayBase, const std::string& paths)
    {
        return parseEndpointList(R"({"v":1,"issued_at_ms":1,"expires_at_ms":9999999999999,"logical":{"keys":")"
            + relayBase + R"(","relay":")" + relayBase + R"("},"paths":)" + paths + "}");
    }

    ProxyOptions options()
    {
        ProxyOptions o;
        o.extraRootsPem = ca->caPem();
        o.resolveMap = {{"relay.test", "127.0.0.1"}, {"keys.test", "127.0.0.1"}, {"mirror.test", "127.0.0.1"},
            {"cdn.test", "127.0.0.1"}, {"relay-proxy.test", "127.0.0.1"}, {"tarpit.test", "127.0.0.1"},
            {"refused.test", "127.0.0.1"}, {"blocked.test", ""}, {"relay.real", ""}, {"mirror.hidden", ""}};
        for (PathKind k : kAllPathKinds) {
            o.connectTimeouts[k] = std::chrono::milliseconds(1500);
        }
        if (clock) {
            o.clock = clock;
        }
        o.bodyIdleTimeout = bodyIdle;
        return o;
    }

    void start(Policy policy) { proxy = proxy::start(runtime::runtime(), std::move(policy), options()); }

    void start(const EndpointList& list, std::function<void(Policy&)> tweak = {})
    {
        Policy p = Policy::make(list);
        p.race = Race{250, 1};
        if (tweak) {
            tweak(p);
        }
        start(std::move(p));
    }

    ClientResponse request(const std::string& service = "relay", const std::string& target = "/v1/x",
        const std::string& method = "GET", const std::string& body = {}, int timeoutMs = 10000)
    {
        return test::httpRequest(proxy->port(), method, target,
            {{"x-quorvell-proxy-token", proxy->token()}, {"x-quorvell-upstream", service}}, body, timeoutMs);
    }

    bool logged(const std::string& text)
    {
        std::lock_guard g(logLock);
        for (const auto& l : logs) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static inline ts::TestCa* ca = nullptr;
    std::unique_ptr<ts::LoopbackServer> upstream;
    std::unique_ptr<ProxyHandle> proxy;
    ClockFn clock;
    std::chrono::milliseconds bodyIdle{30'000};
    std::mutex logLock;
    std::vector<std::string> logs;
};

} // namespace brisolt::test
