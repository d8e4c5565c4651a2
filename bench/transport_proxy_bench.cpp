// Throughput and added latency of the loopback proxy, measured beside a
// direct TLS client to the same upstream in the same run, and the time to
// the first byte when the first path is refused or stalls.
#include "bench_smoke.h"
#include "proxy/proxy.h"
#include "runtime/runtime.h"
#include "servers/loopback_server.h"
#include "servers/tls_relay.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ts = quorvell::testsrv;
using tcp = asio::ip::tcp;

constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;

struct World {
    ts::TestCa ca;
    ts::LoopbackServer upstream{{true, &ca, {"relay.test", "localhost", "127.0.0.1"}}};
    std::unique_ptr<brisolt::ProxyHandle> proxy;

    World()
    {
        auto big = std::make_shared<const std::string>(kStreamBytes, 'x');
        upstream.route("GET", "/big", [big](const ts::RecordedRequest&) {
            ts::Response r;
            r.sharedBody = big;
            return r;
        });
        upstream.route("GET", "/small", [](const ts::RecordedRequest&) { return ts::Response::text(200, "ok"); });
        upstream.webSocket("/ws");
        proxy = start("https://relay.test:" + std::to_string(upstream.port()), R"([{"kind":"direct"}])");
    }

    std::unique_ptr<brisolt::ProxyHandle> start(
        const std::string& base, const std::string& paths, brisolt::Race race = {250, 1})
    {
        auto list = brisolt::parseEndpointList(R"({"v":1,"issued_at_ms":1,"expires_at_ms":9999999999999,)"
                                               R"("logical":{"keys":")"
            + base + R"(","relay":")" + base + R"("},"paths":)" + paths + "}");
        brisolt::Policy p = brisolt::Policy::make(list);
        p.race = race;
        brisolt::ProxyOptions o;
        o.extraRootsPem = ca.caPem();
        o.resolveMap = {{"relay.test", "127.0.0.1"}, {"stall.test", "127.0.0.1"}, {"refused.test", "127.0.0.1"}};
        return brisolt::proxy::start(brisolt::runtime::runtime(), std::move(p), o);
    }
};

World& world()
{
    static World* w = new World();
    return *w;
}

template <class Stream>
std::size_t getBody(Stream& s, const std::string& target, const std::vector<std::pair<std::string, std::string>>& hs)
{
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "relay.test");
    for (const auto& [n, v] : hs) {
        req.set(n, v);
    }
    http::write(s, req);
    // Room for whole reads: a bare flat_buffer would read 512 bytes at a time
    // once the head is consumed, which measures the client, not the path.
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);
    http::response_parser<http::buffer_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(s, buf, p);
    std::vector<char> chunk(64 * 1024);
    std::size_t total = 0;
    while (!p.is_done()) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        beast::error_code ec;
        http::read(s, buf, p, ec);
        if (ec && ec != http::error::need_buffer) {
            throw beast::system_error(ec);
        }
        total += chunk.size() - p.get().body().size;
    }
    return total;
}

asio::ssl::context clientTls()
{
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(world().ca.caPem()));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

std::vector<std::pair<std::string, std::string>> proxyHeaders(const brisolt::ProxyHandle& p)
{
    return {{"x-quorvell-proxy-token", p.token()}, {"x-quorvell-upstream", "relay"}};
}

std::size_t fetchDirectTls(asio::io_context& io, asio::ssl::context& ctx)
{
    beast::ssl_stream<tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::address_v4::loopback(), world().upstream.port()});
    SSL_set_tlsext_host_name(s.native_handle(), "relay.test");
    s.handshake(asio::ssl::stream_base::client);
    return getBody(s, "/big", {});
}

std::size_t fetchThroughProxy(asio::io_context& io)
{
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), world().proxy->port()});
    return getBody(s, "/big", proxyHeaders(*world().proxy));
}

// CPU time of the proxy's own threads ("brisolt") so far, in milliseconds:
// the stage's cost per stream, which a loaded machine changes far less than
// the wall time.
double proxyThreadsCpuMs()
{
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "brisolt") {
            continue;
        }
        std::ifstream sched(task.path() / "schedstat");
        double onCpu = 0;
        if (sched >> onCpu) {
            ns += onCpu;
        }
    }
    return ns / 1e6;
}

// CPU time so far of the whole process (test server, proxy and client) and
// of the calling thread (the client), in milliseconds.
double cpuMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread spreadOf(std::vector<double> values)
{
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// What one leg of a round cost: wall time and CPU time per stage.
struct Leg {
    std::vector<double> wallMs;
    std::vector<double> clientCpuMs; // this thread
    std::vector<double> proxyCpuMs; // the proxy's threads
    std::vector<double> totalCpuMs; // the process: the test server is the rest

    template <class Fetch> double run(Fetch&& fetch)
    {
        const double proxy0 = proxyThreadsCpuMs();
        const double client0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double total0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fetch());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        wallMs.push_back(ms);
        clientCpuMs.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - client0);
        proxyCpuMs.push_back(proxyThreadsCpuMs() - proxy0);
        totalCpuMs.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - total0);
        return ms;
    }
};

// One stream through the proxy against one direct TLS client, alternating in
// each round (and which goes first), so a change in the machine's load falls
// on both. The time reported is the proxy's; "ratio" is the proxy's
// throughput as a share of the direct client's in the same round (median,
// with the lowest and highest round beside it). The CPU time of each stage
// shows where the proxy's share goes: on a machine whose cores are busy with
// other work the wall time follows the sum of the stages.
void BM_StreamProxyVsDirectTls(benchmark::State& state)
{
    asio::io_context io;
    auto ctx = clientTls();
    // One untimed pair first: the proxy's path race and both TLS caches warm.
    benchmark::DoNotOptimize(fetchDirectTls(io, ctx));
    benchmark::DoNotOptimize(fetchThroughProxy(io));
    Leg direct;
    Leg proxied;
    std::vector<double> ratios;
    for (auto _ : state) {
        const bool proxyFirst = ratios.size() % 2 == 1;
        double directMs = 0;
        double proxyMs = 0;
        for (int leg = 0; leg < 2; ++leg) {
            if ((leg == 0) == proxyFirst) {
                proxyMs = proxied.run([&] { return fetchThroughProxy(io); });
            } else {
                directMs = direct.run([&] { return fetchDirectTls(io, ctx); });
            }
        }
        ratios.push_back(directMs / proxyMs);
        state.SetIterationTime(proxyMs / 1000);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
    const Spread d = spreadOf(direct.wallMs);
    const Spread p = spreadOf(proxied.wallMs);
    const Spread r = spreadOf(ratios);
    const double dClient = spreadOf(direct.clientCpuMs).median;
    const double dTotal = spreadOf(direct.totalCpuMs).median;
    const double pClient = spreadOf(proxied.clientCpuMs).median;
    const double pProxy = spreadOf(proxied.proxyCpuMs).median;
    const double pTotal = spreadOf(proxied.totalCpuMs).median;
    state.counters["direct_ms"] = d.median;
    state.counters["proxy_ms"] = p.median;
    state.counters["ratio"] = r.median;
    state.counters["ratio_low"] = r.low;
    state.counters["ratio_high"] = r.high;
    state.counters["proxy_cpu_ms"] = pProxy;
    state.counters["direct_total_cpu_ms"] = dTotal;
    state.counters["proxy_total_cpu_ms"] = pTotal;
    std::printf("16 MiB stream, %zu alternating rounds: direct TLS %.1f ms (%.1f-%.1f), proxy %.1f ms (%.1f-%.1f); "
                "proxy/direct throughput median %.1f%% (%.1f-%.1f%%)\n"
                "  CPU per stream (medians): direct: client %.1f ms, server %.1f ms, all %.1f ms; "
                "through the proxy: client %.1f ms, proxy %.1f ms, server %.1f ms, all %.1f ms\n",
        ratios.size(), d.median, d.low, d.high, p.median, p.low, p.high, 100 * r.median, 100 * r.low, 100 * r.high,
        dClient, dTotal - dClient, dTotal, pClient, pProxy, pTotal - pClient - pProxy, pTotal);
}
BENCHMARK(BM_StreamProxyVsDirectTls)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(quorvell::bench::iterationsOr(30));

template <class Ws> void echoLoop(benchmark::State& state, Ws& ws)
{
    const std::string msg(64, 'm');
    beast::flat_buffer buf;
    for (auto _ : state) {
        ws.write(asio::buffer(msg));
        ws.read(buf);
        buf.consume(buf.size());
    }
}

void BM_WsEchoDirectTls(benchmark::State& state)
{
    asio::io_context io;
    auto ctx = clientTls();
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), world().upstream.port()});
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "relay.test");
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("relay.test", "/ws");
    echoLoop(state, ws);
}
BENCHMARK(BM_WsEchoDirectTls)
    ->UseRealTime()
    ->ComputeStatistics("median",
        [](const std::vector<double>& v) {
            auto c = v;
            std::nth_element(c.begin(), c.begin() + c.size() / 2, c.end());
            return c[c.size() / 2];
        })
    ->Repetitions(5);

void BM_WsEchoThroughProxy(benchmark::State& state)
{
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), world().proxy->port()});
    ws.next_layer().set_option(tcp::no_delay(true));
    const std::string token = world().proxy->token();
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        req.set("x-quorvell-proxy-token", token);
        req.set("x-quorvell-upstream", "relay");
    }));
    ws.handshake("127.0.0.1", "/ws");
    echoLoop(state, ws);
}
BENCHMARK(BM_WsEchoThroughProxy)->UseRealTime()->Repetitions(5);

// Time to the first byte of a small answer when the first path fails.
void firstByte(benchmark::State& state, const std::string& blockedBase, brisolt::Race race)
{
    auto& w = world();
    const std::string good = "https://relay.test:" + std::to_string(w.upstream.port());
    for (auto _ : state) {
        state.PauseTiming();
        auto proxy = w.start(blockedBase, R"([{"kind":"direct"},{"kind":"cdn","relay":")" + good + R"("}])", race);
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), proxy->port()});
        state.ResumeTiming();
        benchmark::DoNotOptimize(getBody(s, "/small", proxyHeaders(*proxy)));
        state.PauseTiming();
        proxy.reset();
        state.ResumeTiming();
    }
}

void BM_FirstByteFirstPathRefused(benchmark::State& state)
{
    firstByte(state, "https://refused.test:" + std::to_string(ts::unusedPort()), brisolt::Race{250, 1});
}
BENCHMARK(BM_FirstByteFirstPathRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstByteFirstPathStalled(benchmark::State& state)
{
    static ts::Tarpit tarpit;
    firstByte(state, "https://stall.test:" + std::to_string(tarpit.port()), brisolt::Race{250, 3});
}
BENCHMARK(BM_FirstByteFirstPathStalled)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvell::bench::iterationsOr(5));

} // namespace

BENCHMARK_MAIN();
