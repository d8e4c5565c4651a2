// The application's binding of the transport proxy library, against the
// real library linked into this process: the C functions found by name,
// the proxy started, fed, read and stopped, newer signed endpoint lists,
// and the relay clients sent through its loopback port (HTTP and the
// WebSocket tunnel).

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "delivery/relay_outbox_store.h"
#include "inbound/relay_inbox_store.h"
#include "security/device_keys.h"
#include "storage/app_db.h"
#include "transport/relay_client.h"
#include "transport/relay_http_api.h"
#include "transport/resilient_http_client.h"
#include "transport/resilient_web_socket.h"
#include "transport/response_signature.h"
#include "transport/transport_core.h"
#include "transport/transport_paths.h"

#include "servers/loopback_server.h"
#include "support/fakes/fake_relay.h"
#include "support/fakes/relay_http_routes.h"
#include "support/test_runtime.h"
#include "transport/relay_http_golden.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

// Counting stand-ins for two library functions: they forward to the real
// ones and keep the policy texts the binding handed over.
struct Calls {
    int starts = 0;
    std::vector<std::string> policies;
};
Calls g_calls;

using StartFn = int32_t (*)(const char*, uint16_t*, char**);
using UpdateFn = int32_t (*)(const char*);

int32_t countingStart(const char* policy, uint16_t* port, char** token)
{
    ++g_calls.starts;
    g_calls.policies.emplace_back(policy);
    return reinterpret_cast<StartFn>(::dlsym(RTLD_DEFAULT, "brisolt_start"))(policy, port, token);
}

int32_t countingUpdate(const char* policy)
{
    g_calls.policies.emplace_back(policy);
    return reinterpret_cast<UpdateFn>(::dlsym(RTLD_DEFAULT, "brisolt_update"))(policy);
}

TransportCore countingCore()
{
    g_calls = {};
    auto core = TransportCore::tryLoad([](const char* name) -> void* {
        if (std::string_view(name) == "brisolt_start") {
            return reinterpret_cast<void*>(&countingStart);
        }
        if (std::string_view(name) == "brisolt_update") {
            return reinterpret_cast<void*>(&countingUpdate);
        }
        return ::dlsym(RTLD_DEFAULT, name);
    });
    return *core;
}

Json lastPolicy()
{
    return Json::parse(g_calls.policies.back());
}

// An endpoint list signed the way the publisher signs it.
QString signedList(const crypto::Ed25519KeyPair& key, const std::string& base, int64_t issuedAtMs)
{
    const std::string doc = R"({"v":1,"issued_at_ms":)" + std::to_string(issuedAtMs)
        + R"(,"expires_at_ms":4102444800000,"logical":{"keys":")" + base + R"(","relay":")" + base
        + R"("},"paths":[{"kind":"direct"},{"kind":"socks","addr":"127.0.0.1:9"}]})";
    const QByteArray sig = crypto::ed25519Sign(key.seed, QByteArray::fromStdString("quorvell-endpoints-v1\n" + doc));
    Json w = Json::object();
    w["doc"] = doc;
    w["sig_b64"] = b64Encode(sig).toStdString();
    return QString::fromStdString(dumpJson(w));
}

class TransportPathsTest : public ::testing::Test {
protected:
    TransportPathsTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
        , base(QString::fromStdString(server.baseUrl()))
    {
        rt.installPrefs();
    }
    ~TransportPathsTest() override
    {
        if (paths) {
            paths->stop();
        }
    }

    std::shared_ptr<TransportPaths> makePaths(QString proxyHost = {}, int proxyPort = 443, QString socks = {})
    {
        const QString list = TransportPaths::bootstrapListJson({}, base, base);
        paths = std::make_shared<TransportPaths>(
            false, list, countingCore(), base, QString(), QString(), proxyHost, proxyPort, base, socks);
        return paths;
    }

    TestRuntime rt;
    testsrv::LoopbackServer server;
    QUrl base;
    std::shared_ptr<TransportPaths> paths;
};

} // namespace

TEST(TransportCoreBinding, BindsAllEightOrNothing)
{
    const auto core = TransportCore::tryLoad();
    ASSERT_TRUE(core.has_value());
    EXPECT_EQ(core->version(), "0.2.0");
    EXPECT_EQ(core->statusJson(), std::nullopt) << "not running";
    EXPECT_FALSE(core->stop());
    try {
        core->update("{}");
        ADD_FAILURE();
    } catch (const TransportCoreException& e) {
        EXPECT_EQ(e.code(), 104) << "the policy text is read first";
        EXPECT_EQ(e.text(), "TransportCoreException(update, code 104)");
    }
    try {
        (void)core->start("{}");
        ADD_FAILURE();
    } catch (const TransportCoreException& e) {
        EXPECT_EQ(e.code(), 104);
        EXPECT_EQ(e.operation(), "start");
    }
    EXPECT_EQ(core->verifyEndpoints(0, 0, "{", "k").code, 1);

    // A function the application never calls must still be there.
    const auto partial = TransportCore::tryLoad([](const char* name) -> void* {
        return std::string_view(name) == "brisolt_set_network" ? nullptr : ::dlsym(RTLD_DEFAULT, name);
    });
    EXPECT_FALSE(partial.has_value());
}

TEST_F(TransportPathsTest, StartsReadsStatusAndStops)
{
    auto p = makePaths();
    EXPECT_FALSE(p->active());
    EXPECT_EQ(p->status(), std::nullopt);
    ASSERT_TRUE(p->start());
    EXPECT_TRUE(p->active());
    EXPECT_TRUE(p->start()) << "already running";
    EXPECT_EQ(g_calls.starts, 1) << "no second native start";

    const Json policy = lastPolicy();
    EXPECT_EQ(dumpJson(policy.at("memory")), "{}");
    EXPECT_EQ(policy.at("network_id"), "");
    EXPECT_EQ(policy.at("allow_tor"), false);
    EXPECT_EQ(policy.at("allow_socks"), false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : policy.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"list", "memory", "network_id", "allow_tor", "allow_socks"}));

    const auto status = p->status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->port, p->port());
    EXPECT_EQ(status->currentKind, std::nullopt);

    // Routing: only the configured origins, rewritten to the loopback port.
    EXPECT_TRUE(p->handles(base.resolved(QUrl("/v1/rooms"))));
    EXPECT_FALSE(p->handles(QUrl("https://elsewhere.example/v1")));
    const QUrl ws = p->rewrite(QUrl(QStringLiteral("wss://relay.example/ws?x=1")));
    EXPECT_EQ(ws.toString(), QStringLiteral("ws://127.0.0.1:%1/ws?x=1").arg(p->port()));
    EXPECT_EQ(p->rewrite(QUrl("https://keys.example:8443/v1/a")).toString(),
        QStringLiteral("http://127.0.0.1:%1/v1/a").arg(p->port()));
    EXPECT_EQ(headerValue(p->headersFor(base), "x-quorvell-upstream"), "keys");

    p->stop();
    EXPECT_FALSE(p->active());
    EXPECT_FALSE(p->handles(base));
    EXPECT_EQ(TransportCore::tryLoad()->statusJson(), std::nullopt);
}

TEST_F(TransportPathsTest, UserPathsAreAddedOnceAndPushed)
{
    auto p = makePaths(QStringLiteral(" proxy.example "), 8443, QStringLiteral(" 127.0.0.1:1080 "));
    Json paths = p->effectiveList().at("paths");
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(dumpJson(paths[1]), R"({"kind":"proxy","host":"proxy.example","port":8443})");
    EXPECT_EQ(dumpJson(paths[2]), R"({"kind":"socks","addr":"127.0.0.1:1080"})");

    // The same host under another port is the same path.
    p->setUserPaths(std::nullopt, 9443);
    EXPECT_EQ(p->effectiveList().at("paths").size(), 3u);
    ASSERT_TRUE(p->start());
    EXPECT_EQ(lastPolicy().at("allow_socks"), true);
    p->setUserPaths(std::nullopt, std::nullopt, QStringLiteral(""));
    EXPECT_EQ(lastPolicy().at("allow_socks"), false) << "pushed while running";
    p->setAllowances(true);
    EXPECT_EQ(lastPolicy().at("allow_tor"), true);
}

// A newer signed list is accepted only under the key that signed it; the
// link form carries the same document.
TEST_F(TransportPathsTest, SignedEndpointListsFromLinks)
{
    const auto first = crypto::ed25519Generate();
    const auto second = crypto::ed25519Generate();
    const QString doc = signedList(second, server.baseUrl(), 1'700'000'000'000);
    const QByteArray fragment = doc.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const auto fromLink = tryParseTransportEndpointsUri(QUrl(QStringLiteral("quorvell://endpoints#") + fragment));
    ASSERT_EQ(fromLink, doc);

    auto p = makePaths();
    ASSERT_TRUE(p->start());
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    EXPECT_FALSE(p->applySignedList(now, *fromLink, b64Encode(first.publicKey)));
    EXPECT_EQ(p->issuedAtMs(), 0);
    EXPECT_TRUE(p->applySignedList(now, *fromLink, b64Encode(second.publicKey)));
    EXPECT_EQ(p->issuedAtMs(), 1'700'000'000'000);
    EXPECT_EQ(dumpJson(lastPolicy().at("memory")), "{}") << "remembered paths belong to the old list";
    EXPECT_EQ(lastPolicy().at("list").at("paths").size(), 2u);
    EXPECT_FALSE(p->applySignedList(now, *fromLink, b64Encode(second.publicKey))) << "not newer";
}

TEST_F(TransportPathsTest, RelayApiRunsThroughTheProxy)
{
    FakeRelay relay;
    base = QUrl(QString::fromStdString(relay.baseUrl()));
    auto p = makePaths();
    ASSERT_TRUE(p->start());
    RelayHttpRoutes routes(relay);
    const auto identity = crypto::ed25519Generate();
    routes.addDevice(kGoldenDevice, identity.publicKey);
    auto inner = std::make_unique<ResilientHttpClient>(rt.ctx, QStringLiteral("828"));
    inner->setTransportPaths(p);
    auto http = std::make_shared<SignedResponseClient>(rt.ctx, std::move(inner), [] { return TrustedResponseKeys{}; });
    auto key = std::make_shared<crypto::Ed25519KeyPair>(identity.clone());
    auto loader = [key]() -> QCoro::Task<crypto::Ed25519KeyPair> { co_return key->clone(); };
    RelayHttpApi api(rt.ctx, QString::fromLatin1(kGoldenDevice), base, std::move(http), loader, QStringLiteral("rb-9"));

    runGoldenTable(api, relay.http(), routes);

    // Every request reached the relay through the proxy, without its
    // loopback credentials, and the proxy now names the path it used.
    for (const auto& req : relay.http().requests()) {
        EXPECT_FALSE(req.hasHeader("x-quorvell-proxy-token")) << req.target;
    }
    const auto status = p->status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentKind, QStringLiteral("direct"));
    EXPECT_NE(p->snapshotMemoryJson().value_or("{}"), "{}");
}

TEST_F(TransportPathsTest, WebSocketTunnelCarriesMessagesBothWays)
{
    server.webSocketScript(
        "/ws", [](testsrv::ConnectionId, const std::string& m) { return std::vector<std::string>{"pong:" + m}; });
    auto p = makePaths();
    ASSERT_TRUE(p->start());
    const QUrl url = base.resolved(QUrl("/ws")).adjusted(QUrl::None);
    QUrl wsUrl = url;
    wsUrl.setScheme(QStringLiteral("ws"));
    ASSERT_TRUE(p->handles(wsUrl));

    ResilientWebSocket socket(rt.ctx.scheduler());
    QStringList received;
    socket.onText = [&received](const QString& t) { received.append(t); };
    ResilientWebSocket::Options options;
    options.connectTimeoutMs = 5000;
    options.headers = p->headersFor(wsUrl);
    runTask(socket.open(p->rewrite(wsUrl), options));
    ASSERT_TRUE(socket.isOpen());
    ASSERT_TRUE(server.waitForWebSockets(1, std::chrono::seconds(5)));

    ASSERT_TRUE(socket.sendText(QStringLiteral("hello")));
    EXPECT_TRUE(spinUntil([&] { return received.contains(QStringLiteral("pong:hello")); }));
    ASSERT_TRUE(server.push(server.webSockets().front(), "from relay"));
    EXPECT_TRUE(spinUntil([&] { return received.contains(QStringLiteral("from relay")); }));
    runTask(socket.close());
}

// The relay session itself through the proxy: the signed greeting, the
// relay's deliveries and the client's acknowledgements all cross the
// WebSocket tunnel.
TEST(TransportPathsRelaySession, MessagesBothWaysThroughTheTunnel)
{
    TestRuntime rt(QDateTime::currentMSecsSinceEpoch());
    rt.installPrefs();
    auto db = rt.openStore();
    auto keys = DeviceKeys::create(rt.ctx);
    const auto pair = runTask(keys.loadIdentityKeyPair(QStringLiteral("dev-a"), QStringLiteral("prof")));
    FakeRelay relay;
    relay.addDevice("dev-a", pair.publicKey);

    const QUrl base(QString::fromStdString(relay.baseUrl()));
    auto paths = std::make_shared<TransportPaths>(false, TransportPaths::bootstrapListJson({}, base, base),
        *TransportCore::tryLoad(), base, QString(), QString(), QString(), 443, base, QString());
    ASSERT_TRUE(paths->start());
    const QUrl ws(QString::fromStdString(relay.wsUrl()));
    ASSERT_TRUE(paths->handles(ws));

    QStringList delivered;
    int64_t storedSeq = 0;
    RelayClientConfig c;
    c.outbox = std::make_shared<RelayOutboxStore>(*db);
    c.inbox = std::make_shared<RelayInboxStore>(*db);
    c.deviceId = QStringLiteral("dev-a");
    c.deviceKeys = keys;
    c.httpBaseUrl = base;
    c.wsUrl = ws;
    c.profileId = QStringLiteral("prof");
    c.loadNextSeq = [&storedSeq]() -> QCoro::Task<int64_t> { co_return storedSeq; };
    c.persistNextSeq = [&storedSeq](int64_t seq) -> QCoro::Task<void> {
        storedSeq = seq;
        co_return;
    };
    c.onDeliver = [&delivered](QString msgId, QString) -> QCoro::Task<bool> {
        delivered.append(msgId);
        co_return true;
    };
    c.responseKeys = [&relay] { return relay.responseKeys(); };
    c.random = [](int64_t) { return int64_t{0}; };
    c.transportPaths = paths;
    auto client = std::make_unique<RelayClient>(rt.ctx, std::move(c));

    runTask(client->connect());
    ASSERT_TRUE(spinUntil([&] { return client->wsReady(); }));
    EXPECT_EQ(relay.framesOfType("hello_auth").size(), 1u);
    relay.enqueue("dev-a", "m1", "Y3Q=");
    relay.enqueue("dev-a", "m2", "Y3Q=");
    ASSERT_TRUE(spinUntil([&] { return delivered.size() == 2 && relay.acks().size() == 2; }));
    EXPECT_EQ(delivered, QStringList({"m1", "m2"}));
    EXPECT_EQ(relay.acks().back().via, "ws");
    EXPECT_TRUE(relay.refusals().empty());
    EXPECT_EQ(paths->status()->currentKind, QStringLiteral("direct")) << "the proxy carried the session";

    // The client's HTTP API signs with the same key over the same path.
    RelayHttpRoutes routes(relay);
    routes.expectSigned("GET", "/v1/rooms/r1", "QUORVELL-RELAY-HTTP-ROOM-GET-V1\ndevice_id=dev-a\nroom_id=r1\n", 200,
        R"({"room_id":"r1"})");
    EXPECT_EQ(runTask(client->httpApi().getRoom("r1")).roomId, "r1");
    EXPECT_TRUE(relay.refusals().empty());

    runTask(client->close());
    client.reset();
    paths->stop();
    // The session has ended at the relay, through the tunnel, before the
    // runtime and the store go.
    ASSERT_TRUE(spinUntil([&] { return relay.http().webSockets().empty(); }));
    TestRuntime::drainEvents();
}
