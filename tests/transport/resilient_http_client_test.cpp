#include "core/base64.h"
#include "crypto/primitives.h"
#include "security/auth_signer.h"
#include "transport/resilient_http_client.h"
#include "transport/server_clock.h"

#include "servers/loopback_server.h"
#include "support/fakes/fake_signing.h"
#include "support/test_runtime.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>

#include <memory>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using testsrv::LoopbackServer;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

QUrl url(const LoopbackServer& server, const char* path)
{
    return QUrl(QString::fromStdString(server.baseUrl() + path));
}

class HardenedClientTest : public RuntimeTest {
protected:
    LoopbackServer server;
};

} // namespace

TEST_F(HardenedClientTest, RedirectsReachTheCallerAndTheBuildIsStamped)
{
    server.route("GET", "/moved", [](const RecordedRequest&) {
        Response r = Response::text(302, "");
        r.headers.push_back({"location", "/elsewhere"});
        return r;
    });
    server.route("GET", "/elsewhere", [](const RecordedRequest&) { return Response::text(200, "followed"); });
    ResilientHttpClient client(ctx, QStringLiteral("828"));

    HttpRequest moved{"GET", url(server, "/moved"), {}, {}, /*followRedirects*/ true};
    EXPECT_EQ(runTask(client.send(moved)).status, 302);
    HttpRequest own{"GET", url(server, "/elsewhere"), {{"x-quorvell-client-build", "own"}}, {}};
    const HttpResponse r = runTask(client.send(own));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "followed");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("x-quorvell-client-build"), "828");
    EXPECT_EQ(seen[1].header("x-quorvell-client-build"), "own");

    ResilientHttpClient noBuild(ctx, QString());
    runTask(noBuild.send(HttpRequest{"GET", url(server, "/elsewhere")}));
    EXPECT_FALSE(server.requests().back().hasHeader("x-quorvell-client-build"));
}

TEST_F(HardenedClientTest, OnlyDirectAnswersSetTheClock)
{
    const int64_t serverMs = nowMs() + 3'600'000;
    std::string path;
    server.route("GET", "/t", [&](const RecordedRequest& req) {
        Response r = Response::text(200, "ok");
        r.headers.push_back({"date", test::httpDateText(serverMs)});
        if (req.hasHeader("x-test-path")) {
            r.headers.push_back({"x-quorvell-path", req.header("x-test-path")});
        }
        return r;
    });
    ResilientHttpClient client(ctx, QString());
    ServerClock& clock = ServerClock::instance(ctx);
    for (const char* indirect : {"proxy", "tor", "socks", "mirror"}) {
        runTask(client.send(HttpRequest{"GET", url(server, "/t"), {{"x-test-path", indirect}}}));
        EXPECT_EQ(clock.offsetMs(), 0) << indirect;
    }
    runTask(client.send(HttpRequest{"GET", url(server, "/t"), {{"x-test-path", " IP "}}}));
    EXPECT_EQ(clock.offsetMs(), 3'600'000);
    clock.observeServerDateMs(nowMs());
    runTask(client.send(HttpRequest{"GET", url(server, "/t")}));
    EXPECT_EQ(clock.offsetMs(), 3'600'000);
}

TEST_F(HardenedClientTest, NoAnswerIsATransportError)
{
    const QUrl gone = url(server, "/x");
    server.stop();
    ResilientHttpClient client(ctx, QString());
    EXPECT_THROW(runTask(client.send(HttpRequest{"GET", gone})), HttpTransportError);
}

TEST(UrlPathSegment, EncodesEverythingThatCouldChangeTheRoute)
{
    EXPECT_EQ(urlPathSegment(QStringLiteral("dev-1_a.b~c")), QStringLiteral("dev-1_a.b~c"));
    EXPECT_EQ(urlPathSegment(QStringLiteral("../a/b?c#d e%")), QStringLiteral("..%2Fa%2Fb%3Fc%23d%20e%25"));
    EXPECT_EQ(urlPathSegment(QStringLiteral("ü")), QStringLiteral("%C3%BC"));
    for (const QString& bad : {QString(), QStringLiteral("a\nb"), QStringLiteral("a\tb"), QString(QChar(0x7f)),
             QStringLiteral("."), QStringLiteral("..")}) {
        EXPECT_THROW(urlPathSegment(bad), std::invalid_argument);
    }
}

namespace {

// Answers every request with these bytes and closes at once, so that the
// close arrives together with the data.
class CloseWithTheData {
public:
    explicit CloseWithTheData(QByteArray answer)
    {
        EXPECT_TRUE(_raw.listen(QHostAddress::LocalHost));
        QObject::connect(&_raw, &QTcpServer::newConnection, &_raw, [this, answer] {
            QTcpSocket* s = _raw.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, answer] {
                s->readAll();
                s->write(answer);
                s->disconnectFromHost();
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/cut").arg(_raw.serverPort())); }

private:
    QTcpServer _raw;
};

enum class HttpPath { send, collected, pieces };

QCoro::Task<HttpResponse> exchange(ResilientHttpClient& client, HttpPath path, QUrl target)
{
    HttpRequest request{"GET", std::move(target), {}, {}, false, 0};
    if (path == HttpPath::send) {
        co_return co_await client.send(std::move(request));
    }
    HttpStreamOptions options;
    options.onHead = [path](const HttpResponse&) { return path == HttpPath::pieces; };
    options.onPiece = [](const QByteArray&) {};
    co_return co_await client.stream(std::move(request), std::move(options));
}

const char* pathName(HttpPath path)
{
    return path == HttpPath::send ? "send" : path == HttpPath::collected ? "stream, collected" : "stream, pieces";
}

} // namespace

// An answer whose body stops before its announced length fails the
// exchange, on every path, whether the close arrives with the data (Qt then
// ends the reply as if it were complete) or later.
TEST_F(HardenedClientTest, ACutOffAnswerIsATransportErrorNotAWholeOne)
{
    CloseWithTheData lengthCut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(40, 'x'));
    server.route(
        "GET", "/length-later", [](const RecordedRequest&) { return Response::stallMidBody(std::string(100, 'x')); });
    ResilientHttpClient client(ctx, QString());
    for (const HttpPath path : {HttpPath::send, HttpPath::collected, HttpPath::pieces}) {
        SCOPED_TRACE(pathName(path));
        EXPECT_THROW(runTask(exchange(client, path, lengthCut.url())), HttpTransportError);
        const std::size_t stalled = server.stalledMidBodyCount();
        auto sending = startTask(exchange(client, path, url(server, "/length-later")));
        ASSERT_TRUE(spinUntil([&] { return server.stalledMidBodyCount() == stalled + 1; }));
        server.drop(server.requests().back().connection);
        ASSERT_TRUE(spinUntil([&] { return sending.done(); }));
        EXPECT_THROW(sending.take(), HttpTransportError);
    }

    // Whole answers of both kinds still arrive, on a connection that stays.
    server.route("GET", "/whole", [](const RecordedRequest&) { return Response::text(200, std::string(100, 'w')); });
    server.route("GET", "/whole-chunks", [](const RecordedRequest&) {
        return Response::chunked(200, {std::string(40, 'x'), std::string(40, 'y')});
    });
    for (const HttpPath path : {HttpPath::send, HttpPath::collected}) {
        EXPECT_EQ(runTask(exchange(client, path, url(server, "/whole"))).body.size(), 100) << pathName(path);
        EXPECT_EQ(runTask(exchange(client, path, url(server, "/whole-chunks"))).body,
            QByteArray(40, 'x') + QByteArray(40, 'y'))
            << pathName(path);
    }
}

// An answer collected in memory is held to the cap: one that announces
// more fails at its head, one without a length once it passes the cap. An
// answer at the cap, and a body taken piece by piece, pass.
TEST_F(HardenedClientTest, AnAnswerCollectedInMemoryIsCapped)
{
    EXPECT_GE(ResilientHttpClient::kMaxBodyBytes, 256LL * 1024 * 1024);
    server.route(
        "GET", "/announced", [](const RecordedRequest&) { return Response::text(200, std::string(5000, 'a')); });
    server.route("GET", "/at-cap", [](const RecordedRequest&) { return Response::text(200, std::string(1000, 'c')); });
    server.route("GET", "/endless", [](const RecordedRequest&) {
        // Without a length: only the bytes show the size.
        return Response::chunked(200, std::vector<std::string>(8, std::string(400, 'e')));
    });
    ResilientHttpClient client(ctx, QString());
    client.setMaxBodyBytes(1000);
    for (const HttpPath path : {HttpPath::send, HttpPath::collected}) {
        SCOPED_TRACE(pathName(path));
        for (const char* large : {"/announced", "/endless"}) {
            try {
                runTask(exchange(client, path, url(server, large)));
                ADD_FAILURE() << large << " was taken whole";
            } catch (const HttpBodyTooLargeError& e) {
                EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(runTask(exchange(client, path, url(server, "/at-cap"))).body.size(), 1000);
    }
    EXPECT_EQ(runTask(exchange(client, HttpPath::pieces, url(server, "/endless"))).status, 200);
}

// A streamed upload body goes out piece by piece; a source that fails fails
// the request with its own error.
TEST_F(HardenedClientTest, AStreamedUploadBodyGoesOutPieceByPiece)
{
    ResilientHttpClient client(ctx, QString());
    server.route(
        "PUT", "/up", [](const RecordedRequest& req) { return Response::text(200, std::to_string(req.body.size())); });
    HttpStreamOptions up;
    int reads = 0;
    up.body = HttpBodyStream{200'000, [&reads](int64_t max) {
                                 ++reads;
                                 return QByteArray(max, 'u');
                             }};
    EXPECT_EQ(runTask(client.stream(HttpRequest{"PUT", url(server, "/up"), {}, {}, false, 0}, up)).body, "200000");
    EXPECT_EQ(reads, 4); // 65,536-byte pieces
    up.body = HttpBodyStream{200'000, [](int64_t) -> QByteArray { throw std::logic_error("source broke"); }};
    EXPECT_THROW(
        runTask(client.stream(HttpRequest{"PUT", url(server, "/up"), {}, {}, false, 0}, up)), std::logic_error);
}

namespace {

// The key server's check of a signed read: it rebuilds the canonical text from
// the request's own headers and verifies it with the device's public key;
// signing times more than a minute from its own clock get 401 with its date.
struct SignedReadServer {
    QByteArray devicePublicKey;
    int64_t serverMs;

    Response check(const RecordedRequest& req) const
    {
        const std::string device = req.header("x-quorvell-device-id");
        const std::string ts = req.header("x-quorvell-ts-ms");
        const std::string nonce = req.header("x-quorvell-nonce-b64");
        const auto sig = b64Decode(req.header("x-quorvell-signature-b64"));
        const QByteArray text = CanonicalText(u"QUORVELL-TEST-READ-V1")
                                    .field(u"device_id", QString::fromStdString(device))
                                    .field(u"ts_ms", QString::fromStdString(ts))
                                    .field(u"nonce_b64", QString::fromStdString(nonce))
                                    .bytes();
        if (device.empty() || nonce.size() != 24 || !sig || !crypto::ed25519Verify(devicePublicKey, text, *sig)) {
            return Response::text(403, "bad signature");
        }
        Response r = Response::text(std::llabs(std::stoll(ts) - serverMs) <= 60'000 ? 200 : 401, "");
        r.headers.push_back({"date", test::httpDateText(serverMs)});
        return r;
    }
};

QCoro::Task<HttpResponse> signedRead(
    ResilientHttpClient& client, QUrl target, const crypto::Ed25519KeyPair& identity, int64_t tsMs)
{
    const QString nonce = AuthSigner::randomNonceB64();
    const QByteArray text = CanonicalText(u"QUORVELL-TEST-READ-V1")
                                .field(u"device_id", u"dev-1")
                                .field(u"ts_ms", tsMs)
                                .field(u"nonce_b64", nonce)
                                .bytes();
    HttpRequest req{"GET", std::move(target)};
    req.headers = {{"x-quorvell-device-id", "dev-1"}, {"x-quorvell-ts-ms", QByteArray::number(tsMs)},
        {"x-quorvell-nonce-b64", nonce.toLatin1()},
        {"x-quorvell-signature-b64", AuthSigner::signEd25519B64(identity, text).toLatin1()}};
    co_return co_await client.send(std::move(req));
}

} // namespace

TEST_F(HardenedClientTest, SkewedSignedReadIsRetriedOnceWithTheServersTime)
{
    const auto identity = crypto::ed25519Generate();
    // The server's clock is 10 minutes ahead of the device's.
    SignedReadServer fake{identity.publicKey, nowMs() + 600'000};
    server.route("GET", "/v1/read", [&](const RecordedRequest& req) { return fake.check(req); });
    ResilientHttpClient client(ctx, QString());
    ServerClock& clock = ServerClock::instance(ctx);
    const QUrl target = url(server, "/v1/read");

    const HttpResponse r = runTask(
        sendSignedWithClockRetry(clock, [&](int64_t ts, bool) { return signedRead(client, target, identity, ts); }));
    EXPECT_EQ(r.status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].header("x-quorvell-nonce-b64"), seen[1].header("x-quorvell-nonce-b64"));
    EXPECT_EQ(std::stoll(seen[1].header("x-quorvell-ts-ms")), fake.serverMs);

    // With the clock corrected the next read goes through at once.
    runTask(
        sendSignedWithClockRetry(clock, [&](int64_t ts, bool) { return signedRead(client, target, identity, ts); }));
    EXPECT_EQ(server.requests().size(), 3u);
}

// A request still in flight when its client goes ends with a transport error
// (its caller used to stay suspended for ever), on the event loop's next
// turn rather than inside the client's destructor.
TEST_F(HardenedClientTest, ARequestInFlightWhenTheClientGoesEndsWithATransportError)
{
    server.route("GET", "/stall", [](const RecordedRequest&) { return Response::stall(); });
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "stream" : "send");
        auto client = std::make_unique<ResilientHttpClient>(ctx, QString());
        HttpRequest req{"GET", url(server, "/stall")};
        req.timeoutMs = 8000;
        HttpStreamOptions options;
        options.headTimeoutMs = 8000;
        auto sending = startTask(streamed ? client->stream(req, options) : client->send(req));
        const std::size_t before = server.requestCount();
        ASSERT_TRUE(spinUntil([&] { return server.requestCount() == before + 1; }));
        client.reset();
        EXPECT_FALSE(sending.done());
        ASSERT_TRUE(spinUntil([&] { return sending.done(); }));
        try {
            sending.take();
            ADD_FAILURE() << "the request did not fail";
        } catch (const HttpTimeoutError& e) {
            ADD_FAILURE() << "a time-out: " << e.what();
        } catch (const HttpTransportError& e) {
            EXPECT_STREQ(e.what(), "the HTTP client was closed during the request");
        }
        advanceMs(8000); // the time limits left fire into nothing
        TestRuntime::drainEvents();
    }
}

// The same when the client's runtime goes with it (as at the end of a test,
// or when the whole runtime is torn down): the request's end, on a later
// turn, touches neither the runtime's scheduler nor anything else of it.
TEST(HardenedClientRuntime, ARequestInFlightWhenItsRuntimeGoesEndsWithoutTouchingIt)
{
    LoopbackServer server;
    server.route("GET", "/stall", [](const RecordedRequest&) { return Response::stall(); });
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "stream" : "send");
        auto rt = std::make_unique<TestRuntime>();
        auto client = std::make_unique<ResilientHttpClient>(rt->ctx, QString());
        HttpRequest req{"GET", url(server, "/stall")};
        req.timeoutMs = 8000;
        HttpStreamOptions options;
        options.headTimeoutMs = 8000;
        auto sending = startTask(streamed ? client->stream(req, options) : client->send(req));
        const std::size_t before = server.requestCount();
        ASSERT_TRUE(spinUntil([&] { return server.requestCount() == before + 1; }));
        client.reset();
        rt.reset();
        ASSERT_TRUE(spinUntil([&] { return sending.done(); }));
        EXPECT_THROW(sending.take(), HttpTransportError);
    }
}

// An owner that goes away ends its requests in flight while something else
// (their own frames) still holds the client: they fail on the next turn, and
// the client stays usable.
TEST_F(HardenedClientTest, AbortAllEndsEveryRequestInFlightAndLeavesTheClientUsable)
{
    server.route("GET", "/stall", [](const RecordedRequest&) { return Response::stall(); });
    server.route("GET", "/ok", [](const RecordedRequest&) { return Response::text(200, "ok"); });
    ResilientHttpClient client(ctx, QString());
    HttpRequest req{"GET", url(server, "/stall")};
    req.timeoutMs = 8000;
    HttpStreamOptions options;
    options.headTimeoutMs = 8000;
    auto sending = startTask(client.send(req));
    auto streaming = startTask(client.stream(req, options));
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 2; }));
    client.abortAll();
    EXPECT_FALSE(sending.done());
    ASSERT_TRUE(spinUntil([&] { return sending.done() && streaming.done(); }));
    EXPECT_THROW(sending.take(), HttpTransportError);
    EXPECT_THROW(streaming.take(), HttpTransportError);
    const HttpResponse after = runTask(client.send(HttpRequest{"GET", url(server, "/ok")}));
    EXPECT_EQ(after.status, 200);
}

TEST_F(HardenedClientTest, TheTimeLimitRunsOnTheSchedulersTime)
{
    server.route("GET", "/stall", [](const RecordedRequest&) { return Response::stall(); });
    ResilientHttpClient client(ctx, QString());
    HttpRequest req{"GET", url(server, "/stall")};
    req.timeoutMs = 8000;
    auto sending = startTask(client.send(req));
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
    advanceMs(7999);
    // The limit is still pending a millisecond away, and the request is
    // still open; that it then ends with the time-out (not a transport
    // error) shows nothing else ended it meanwhile.
    EXPECT_EQ(scheduler->nextDueMs(), nowMs() + 1);
    TestRuntime::drainEvents();
    EXPECT_FALSE(sending.done());
    advanceMs(1);
    ASSERT_TRUE(spinUntil([&] { return sending.done(); }));
    EXPECT_THROW(sending.take(), HttpTimeoutError);
}

TEST(HttpDnsFallbacks, KeepsTheValidEntriesOfTheBuildSetting)
{
    const auto map = parseHttpDnsFallbacks(QStringLiteral(
        " Relay.Example.com = 192.0.2.7 ;; ,keys.example.com=not-an-ip\n=198.51.100.1\rlink.example.com=\n"
        "v6.example.com=2001:DB8::1,relay.example.com=192.0.2.8"));
    const std::map<QString, QString> want{
        {QStringLiteral("relay.example.com"), QStringLiteral("192.0.2.8")},
        {QStringLiteral("v6.example.com"), QStringLiteral("2001:db8::1")},
    };
    EXPECT_EQ(map, want);
    EXPECT_TRUE(parseHttpDnsFallbacks(QString()).empty());

    const std::vector<std::pair<const char*, int>> ports{{"https://h/x", 443}, {"https://h:0/x", 443},
        {"wss://h/ws", 443}, {"http://h/x", 80}, {"WS://h/ws", 80}, {"https://h:8443/x", 8443}};
    for (const auto& [text, port] : ports) {
        EXPECT_EQ(effectiveConnectionPort(QUrl(QString::fromLatin1(text))), port) << text;
    }
}

// A listed name that does not resolve is reached at its fixed address, with
// its own name in "host"; an unlisted one fails as before.
TEST_F(HardenedClientTest, AListedNameThatDoesNotResolveIsReachedAtItsFixedAddress)
{
    server.route("GET", "/v1/health", [](const RecordedRequest&) { return Response::text(200, "ok"); });
    ResilientHttpClient client(ctx, QString());
    client.setDnsFallbacks(QStringLiteral("Relay.invalid=127.0.0.1"));
    const QString port = QString::number(server.port());

    HttpRequest listed{"GET", QUrl(QStringLiteral("http://relay.invalid:%1/v1/health").arg(port)), {}, {}};
    const HttpResponse r = runTask(client.send(listed));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("host"), "relay.invalid:" + port.toStdString());

    HttpRequest unlisted{"GET", QUrl(QStringLiteral("http://keys.invalid:%1/v1/health").arg(port)), {}, {}};
    EXPECT_THROW(runTask(client.send(unlisted)), HttpTransportError);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The same through a streamed exchange: a download taken piece by piece and
// an upload read from its source, both at the fixed address with the host's
// name in "host"; the source was not read by the attempt that failed, so the
// server gets the whole body once. An unlisted name fails without retrying.
TEST_F(HardenedClientTest, AStreamToAListedNameThatDoesNotResolveReachesItsFixedAddress)
{
    const std::string blob(300'000, 'b');
    server.route("GET", "/v1/blob", [&blob](const RecordedRequest&) { return Response::text(200, blob); });
    server.route("PUT", "/v1/blob", [](const RecordedRequest& req) {
        return Response::text(200, std::to_string(req.body.size()) + ":" + std::to_string(req.body.find('y')));
    });
    ResilientHttpClient client(ctx, QString());
    client.setDnsFallbacks(QStringLiteral("blobs.invalid=127.0.0.1"));
    const QString port = QString::number(server.port());
    const auto at = [&port](const char* host) {
        return QUrl(QStringLiteral("http://%1:%2/v1/blob").arg(QLatin1String(host), port));
    };

    HttpStreamOptions down;
    QByteArray got;
    int heads = 0;
    down.onHead = [&heads](const HttpResponse&) { return ++heads > 0; };
    down.onPiece = [&got](const QByteArray& piece) { got += piece; };
    const HttpResponse r = runTask(client.stream(HttpRequest{"GET", at("blobs.invalid"), {}, {}, false, 0}, down));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(got.size(), static_cast<qsizetype>(blob.size()));

    HttpStreamOptions up;
    int64_t read = 0;
    up.body = HttpBodyStream{200'000, [&read](int64_t max) {
                                 // A source that can only go forward: the first byte is marked.
                                 QByteArray piece(max, 'x');
                                 if (read == 0) {
                                     piece[0] = 'y';
                                 }
                                 read += max;
                                 return piece;
                             }};
    EXPECT_EQ(runTask(client.stream(HttpRequest{"PUT", at("blobs.invalid"), {}, {}, false, 0}, up)).body, "200000:0");
    EXPECT_EQ(read, 200'000);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& req : seen) {
        EXPECT_EQ(req.header("host"), "blobs.invalid:" + port.toStdString());
    }

    got.clear();
    EXPECT_THROW(
        runTask(client.stream(HttpRequest{"GET", at("keys.invalid"), {}, {}, false, 0}, down)), HttpTransportError);
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(server.requests().size(), 2u);
}
