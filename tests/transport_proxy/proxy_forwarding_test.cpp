// Forwarding through a chosen path: time-outs, streamed bodies both ways,
// WebSocket tunnels, response framing, and HTTP conformance under hostile
// upstreams and clients.

#include "transport_proxy/proxy_fixture.h"
#include "transport_proxy/ws_helpers.h"

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisolt {
namespace {

using namespace std::chrono_literals;
using test::ProxyTest;
namespace ts = quorvell::testsrv;

// ---- forwarding -------------------------------------------------------------

TEST_F(ProxyTest, ResponseTimeoutAppliesOnlyToSmallBodies)
{
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"),
        [](Policy& p) { p.response_timeout_ms = 1; }); // clamped to 1 s
    auto res = request("relay", "/v1/stall");
    EXPECT_EQ(res.status, 504);
    EXPECT_EQ(res.body, "no response");
    EXPECT_TRUE(logged("no response within"));
    EXPECT_EQ(proxy->policy().memory.networks.at("").failed_at_ms.count(0), 1u);

    EXPECT_EQ(request("relay", "/v1/stall", "POST", std::string(65536, 'a')).status, 504);
    auto big = request("relay", "/v1/stall", "POST", std::string(65537, 'a'), 2500);
    EXPECT_EQ(big.status, 0) << "no time-out once more than 64 KiB were sent";
}

TEST_F(ProxyTest, BodiesStreamBothWaysAndABrokenBodyIsNotHeldAgainstThePath)
{
    clock = [] { return std::int64_t{12345}; };
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    const std::string body(3 * 1024 * 1024 + 7, 'z');
    auto res = request("relay", "/v1/x", "POST", body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), 4 + body.size());
    EXPECT_EQ(proxy->policy().memory.networks.at("").last_ok_at_ms, 12345) << "notes carry the request's clock";

    proxy->update_policy([](Policy& p) { p.memory = {}; });
    test::RawClient raw(proxy->port());
    raw.send("POST /v1/x HTTP/1.1\r\nHost: a\r\nx-quorvell-proxy-token: " + proxy->token()
        + "\r\nx-quorvell-upstream: relay\r\nContent-Length: 1000\r\n\r\nonly ten b");
    raw.shutdownSend();
    auto reply = raw.readUntil("upstream request");
    EXPECT_NE(reply.find("502"), std::string::npos);
    EXPECT_TRUE(proxy->policy().memory.networks.empty());
}

TEST_F(ProxyTest, WebSocketTunnelCarriesEarlyBytesAndEndsWithTheStop)
{
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    const std::uint16_t port = proxy->port();
    test::RawClient raw(port);
    raw.send(test::upgradeWithFrame(proxy->token(), "relay", "hello"));
    auto head = raw.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("101"), std::string::npos);
    EXPECT_NE(head.find("x-quorvell-path: direct"), std::string::npos);
    EXPECT_EQ(raw.readUntil(test::serverTextFrame("hello")), test::serverTextFrame("hello"));
    proxy->stop();
    EXPECT_TRUE(raw.waitClosed());
    EXPECT_FALSE(test::canConnect(port));
}

TEST_F(ProxyTest, UpgradeAnsweredWithoutSwitchingIsAnOrdinaryResponse)
{
    upstream->route("GET", "/ws200", [](const ts::RecordedRequest&) { return ts::Response::text(200, "no ws"); });
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    auto res = test::httpRequest(proxy->port(), "GET", "/ws200",
        {{"x-quorvell-proxy-token", proxy->token()}, {"x-quorvell-upstream", "relay"}, {"upgrade", "websocket"},
            {"connection", "upgrade"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "no ws");
}

// Decodes a chunked body; empty optional when the framing is broken.
std::optional<std::string> dechunk(std::string_view wire)
{
    std::string out;
    for (;;) {
        auto eol = wire.find("\r\n");
        if (eol == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t size = std::stoul(std::string(wire.substr(0, eol)), nullptr, 16);
        wire.remove_prefix(eol + 2);
        if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") {
            return std::nullopt;
        }
        if (size == 0) {
            return wire.size() == 2 ? std::optional(out) : std::nullopt;
        }
        out.append(wire.substr(0, size));
        wire.remove_prefix(size + 2);
    }
}

TEST_F(ProxyTest, ResponseBodiesKeepTheirFramingAndOrderOnOneConnection)
{
    const std::vector<std::string> chunks{"alpha", std::string(300'000, 'b'), "gamma"};
    std::string pattern(3 * 1024 * 1024 + 13, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>('!' + (i * 131 + i / 65'536) % 90);
    }
    upstream->route(
        "GET", "/v1/chunked", [&](const ts::RecordedRequest&) { return ts::Response::chunked(200, chunks); });
    upstream->route(
        "HEAD", "/v1/chunked", [&](const ts::RecordedRequest&) { return ts::Response::chunked(200, chunks); });
    upstream->route("GET", "/v1/pattern", [&](const ts::RecordedRequest&) { return ts::Response::text(200, pattern); });
    upstream->route("GET", "/v1/half", [&](const ts::RecordedRequest&) { return ts::Response::closeMidBody(pattern); });
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    auto get = [&](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: a\r\nx-quorvell-proxy-token: " + proxy->token()
            + "\r\nx-quorvell-upstream: relay\r\n\r\n";
    };

    test::RawClient raw(proxy->port());
    raw.send(get("GET", "/v1/chunked"));
    const std::string chunked = raw.readUntil("\r\n0\r\n\r\n");
    const auto headEnd = chunked.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(dechunk(std::string_view(chunked).substr(headEnd + 4)), chunks[0] + chunks[1] + chunks[2]);

    // A head-only answer carries no body, not even a last chunk: the next
    // answer on the connection starts right after it.
    raw.send(get("HEAD", "/v1/chunked"));
    EXPECT_EQ(raw.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    raw.send(get("GET", "/v1/pattern"));
    const std::string plain = raw.readUntil("\r\n\r\n", pattern.size());
    EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_GE(plain.size(), pattern.size());
    EXPECT_TRUE(plain.compare(plain.size() - pattern.size(), pattern.size(), pattern) == 0) << "bytes out of order";

    // An upstream that breaks off mid-body ends the client's connection too.
    test::RawClient broken(proxy->port());
    broken.send(get("GET", "/v1/half"));
    EXPECT_NE(
        broken.readUntil("\r\n\r\n").find("Content-Length: " + std::to_string(pattern.size())), std::string::npos);
    EXPECT_TRUE(broken.waitClosed());
}

// ---- HTTP conformance under hostile upstreams and clients -------------------

// A plain blocking socket with send and receive time-outs, usable from two
// threads at once (one sending, one receiving), for uploads the other side
// stops reading.
class PosixClient {
public:
    explicit PosixClient(std::uint16_t port, int timeoutMs = 5000)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~PosixClient() { ::close(_fd); }
    bool connected() const { return _connected; }

    // Sends until everything went or the peer stopped taking it.
    std::size_t sendAll(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

    // One read of at most `max` bytes; empty when the peer closed or the
    // time-out passed.
    std::string receiveSome(std::size_t max)
    {
        std::string out(max, '\0');
        const ssize_t n = ::recv(_fd, out.data(), max, 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    // Everything received until the peer closed or reset (closed = true), or
    // the time-out passed.
    std::string receiveAll(bool& closed)
    {
        std::string out;
        char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            closed = n == 0 || errno == ECONNRESET;
            return out;
        }
    }

private:
    int _fd = -1;
    bool _connected = false;
};

std::string proxyHead(
    const std::string& method, const std::string& target, const std::string& token, const std::string& extra = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: a\r\nx-quorvell-proxy-token: " + token
        + "\r\nx-quorvell-upstream: relay\r\n" + extra + "\r\n";
}

TEST_F(ProxyTest, InterimAnswersAreReadPastAndContinueReachesOnlyAClientThatAskedForIt)
{
    upstream->route("POST", "/v1/interim", [](const ts::RecordedRequest&) {
        ts::Response r = ts::Response::text(200, "final");
        r.interim = {{100, {}}, {103, {{"link", "</style.css>; rel=preload"}}}};
        return r;
    });
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));

    auto res = request("relay", "/v1/interim", "POST", "data");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "final");
    EXPECT_EQ(res.header("x-quorvell-path"), "direct");

    test::RawClient raw(proxy->port());
    raw.send(
        proxyHead("POST", "/v1/interim", proxy->token(), "Expect: 100-continue\r\nContent-Length: 4\r\n") + "data");
    const std::string wire = raw.readUntil("final");
    EXPECT_EQ(wire.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << wire;
    EXPECT_EQ(wire.find("103"), std::string::npos);
    EXPECT_EQ(upstream->requests().back().header("expect"), "100-continue");
    EXPECT_TRUE(proxy->policy().memory.networks.at("").failed_at_ms.empty());
}

TEST_F(ProxyTest, EarlyAnswerToALargeUploadIsDeliveredAndThePathStaysGood)
{
    struct Case {
        const char* name;
        ts::Response::Fault after;
    } cases[] = {{"upstream stops reading", ts::Response::Fault::none},
        {"upstream resets", ts::Response::Fault::resetAfterAnswer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream->routeHead("POST", "/v1/upload", [&](const ts::RecordedRequest&) {
            ts::Response r = ts::Response::text(413, "too large");
            r.fault = c.after;
            return r;
        });
        start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
        const std::string body(8 * 1024 * 1024, 'u');
        PosixClient client(proxy->port());
        ASSERT_TRUE(client.connected());
        std::thread sender([&] {
            client.sendAll(proxyHead("POST", "/v1/upload", proxy->token(),
                               "Content-Length: " + std::to_string(body.size()) + "\r\n")
                + body);
        });
        bool closed = false;
        const std::string got = client.receiveAll(closed);
        sender.join();
        EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("too large"), std::string::npos);
        EXPECT_NE(got.find("Connection: close"), std::string::npos);
        EXPECT_NE(got.find("x-quorvell-path: direct"), std::string::npos);
        EXPECT_TRUE(closed) << "the connection ends after an early answer";
        auto mem = proxy->policy().memory.networks.at("");
        EXPECT_TRUE(mem.failed_at_ms.empty()) << "a path that answered with HTTP did not fail";
        EXPECT_EQ(mem.last_ok, 0u);
        EXPECT_FALSE(logged("upstream request:"));
        proxy.reset();
    }
}

TEST_F(ProxyTest, TrailersOfAChunkedAnswerPassThrough)
{
    upstream->route("GET", "/v1/trailers", [](const ts::RecordedRequest&) {
        ts::Response r = ts::Response::chunked(200, {"abc", std::string(100'000, 'd')});
        r.headers.emplace_back("trailer", "x-checksum, x-count");
        r.trailers = {{"x-checksum", "c0ffee"}, {"x-count", "2"}};
        return r;
    });
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    test::RawClient raw(proxy->port());
    raw.send(proxyHead("GET", "/v1/trailers", proxy->token()));
    const std::string wire = raw.readUntil("\r\n0\r\n");
    const std::string rest = raw.readUntil("\r\n\r\n");
    EXPECT_EQ(rest, "x-checksum: c0ffee\r\nx-count: 2\r\n\r\n");
    EXPECT_NE(wire.find("trailer: x-checksum, x-count"), std::string::npos);
    const auto headEnd = wire.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(dechunk(wire.substr(headEnd + 4) + "\r\n"), "abc" + std::string(100'000, 'd'));

    // The connection carries the next request.
    raw.send(proxyHead("GET", "/v1/x", proxy->token()));
    const std::string next = raw.readUntil("\r\n\r\nok");
    EXPECT_NE(next.find("200 OK"), std::string::npos) << next;
}

TEST_F(ProxyTest, AStalledRequestBodyHoldsNothing)
{
    bodyIdle = 300ms;
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    const std::string stalled = "Content-Length: 100000\r\n";

    // Without the token: refused from the head, nothing of the body read, closed.
    test::RawClient stranger(proxy->port(), 3000);
    stranger.send("POST /v1/stall HTTP/1.1\r\nHost: a\r\nx-quorvell-upstream: relay\r\n" + stalled + "\r\n0123456789");
    EXPECT_NE(stranger.readUntil("proxy token").find("403"), std::string::npos);
    EXPECT_TRUE(stranger.waitClosed());

    // With the token: the body's idle time-out ends both connections.
    test::RawClient owner(proxy->port(), 5000);
    const auto began = std::chrono::steady_clock::now();
    owner.send(proxyHead("POST", "/v1/stall", proxy->token(), stalled) + "0123456789");
    EXPECT_TRUE(owner.waitClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_TRUE(upstream->waitForDisconnect(1, 5s)) << "the upstream connection went too";
    EXPECT_TRUE(proxy->policy().memory.networks.empty()) << "a stalled client says nothing about the path";

    // Legitimate requests are served meanwhile and after.
    EXPECT_EQ(request().status, 200);
}

TEST_F(ProxyTest, MalformedRequestsGetTheirStatusAndNeverReachTheUpstream)
{
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    const std::string t = proxy->token();
    struct Case {
        const char* name;
        std::string wire;
        const char* status;
    };
    const Case cases[] = {
        {"bad chunk size",
            proxyHead("POST", "/v1/stall", t, "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400"},
        {"oversized head", proxyHead("GET", "/v1/x", t, "x-big: " + std::string(70 * 1024, 'h') + "\r\n"),
            "HTTP/1.1 431"},
        {"chunked then identity",
            proxyHead("POST", "/v1/x", t, "Transfer-Encoding: chunked, identity\r\n") + "3\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400"},
        {"chunked twice", proxyHead("POST", "/v1/x", t, "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n",
            "HTTP/1.1 400"},
        {"chunked beside a length",
            proxyHead("POST", "/v1/x", t, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n")
                + "3\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400"},
        {"two lengths", proxyHead("POST", "/v1/x", t, "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd",
            "HTTP/1.1 400"},
        {"broken request line", "GET\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        test::RawClient raw(proxy->port(), 5000);
        raw.send(c.wire);
        const std::string got = raw.readUntil("\r\n\r\n");
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.name << ": " << got.substr(0, 80);
        EXPECT_TRUE(raw.waitClosed()) << c.name;
    }
    EXPECT_EQ(upstream->requestCount(), 0u);
    EXPECT_TRUE(proxy->policy().memory.networks.empty());
}

TEST_F(ProxyTest, ASlowReaderKeepsTheProxysShareOfALargeBodyBounded)
{
    // Far more than the proxy may hold: with the client stalled, an upstream
    // read that did not wait for the client would take in most of it.
    constexpr std::size_t kBody = 24 * 1024 * 1024;
    constexpr std::size_t kBound = 1024 * 1024;
    auto pattern = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
    auto big = std::make_shared<std::string>(kBody, '\0');
    for (std::size_t i = 0; i < kBody; ++i) {
        (*big)[i] = pattern(i);
    }
    upstream->route("GET", "/v1/big", [body = std::shared_ptr<const std::string>(big)](const ts::RecordedRequest&) {
        ts::Response r;
        r.sharedBody = body;
        return r;
    });
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));

    PosixClient client(proxy->port());
    ASSERT_TRUE(client.connected());
    const std::string head = proxyHead("GET", "/v1/big", proxy->token());
    ASSERT_EQ(client.sendAll(head), head.size());
    std::string wire = client.receiveSome(64 * 1024);
    std::this_thread::sleep_for(500ms); // the reader stalls with the body under way
    std::size_t nextPause = 2 * 1024 * 1024;
    std::size_t bodyStart = std::string::npos;
    std::size_t checked = 0;
    bool intact = true;
    for (;;) {
        if (bodyStart == std::string::npos) {
            const auto end = wire.find("\r\n\r\n");
            if (end != std::string::npos) {
                bodyStart = end + 4;
                checked = bodyStart;
                ASSERT_EQ(wire.rfind("HTTP/1.1 200", 0), 0u) << wire.substr(0, 80);
            }
        }
        if (bodyStart != std::string::npos) {
            for (; checked < wire.size(); ++checked) {
                intact = intact && wire[checked] == pattern(checked - bodyStart);
            }
            if (wire.size() - bodyStart >= kBody) {
                break;
            }
        }
        if (wire.size() >= nextPause) {
            nextPause += 2 * 1024 * 1024;
            std::this_thread::sleep_for(40ms); // and keeps on reading slowly
        }
        const std::string piece = client.receiveSome(64 * 1024);
        if (piece.empty()) {
            break;
        }
        wire += piece;
    }
    ASSERT_NE(bodyStart, std::string::npos);
    EXPECT_EQ(wire.size() - bodyStart, kBody);
    EXPECT_TRUE(intact) << "the body arrived changed";
    EXPECT_GT(proxy->heldBodyPeak(), 0u);
    EXPECT_LE(proxy->heldBodyPeak(), kBound) << "the proxy read ahead of its client";
}

TEST_F(ProxyTest, StopRacingAClosingTunnelIsSafe)
{
    for (int round = 0; round < 20; ++round) {
        start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
        test::RawClient raw(proxy->port());
        raw.send(test::upgradeWithFrame(proxy->token(), "relay", "hi"));
        ASSERT_NE(raw.readUntil(test::serverTextFrame("hi")).find("101"), std::string::npos);
        const auto sessions = upstream->webSockets();
        ASSERT_FALSE(sessions.empty());
        // The upstream ends the tunnel while the proxy stops.
        upstream->drop(sessions.back());
        if (round % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        }
        proxy->stop();
        EXPECT_TRUE(raw.waitClosed());
        proxy.reset();
    }
}

} // namespace
} // namespace brisolt
