#include "core/base64.h"
#include "crypto/primitives.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"

#include "servers/loopback_server.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using testsrv::LoopbackServer;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

std::string b64(const QByteArray& bytes)
{
    return b64Encode(bytes).toStdString();
}

// What a server signs, written out here on its own so the client's builder is
// checked against it, not against itself.
QByteArray serverText(const std::string& kid, const std::string& method, const std::string& target,
    const std::string& nonce, int64_t ts, int status, const std::string& body)
{
    const std::string text = "QUORVELL-RESP-V1\nkid=" + kid + "\nmethod=" + method + "\npath=" + target
        + "\nnonce=" + nonce + "\nts_ms=" + std::to_string(ts) + "\nstatus=" + std::to_string(status)
        + "\nbody_sha256_b64=" + b64(crypto::sha256(QByteArray::fromStdString(body))) + "\n";
    return QByteArray::fromStdString(text);
}

struct Signer {
    crypto::Ed25519KeyPair key = crypto::ed25519Generate();
    std::string kid = "relay1";

    TrustedResponseKeys trusted() const { return {{QString::fromStdString(kid), b64Encode(key.publicKey)}}; }

    std::string header(const RecordedRequest& req, int status, const std::string& body) const
    {
        const int64_t ts = 1'700'000'000'000;
        const QByteArray text
            = serverText(kid, req.method, req.target, req.header("x-quorvell-resp-nonce"), ts, status, body);
        return "v1;kid=" + kid + ";ts=" + std::to_string(ts) + ";sig=" + b64(crypto::ed25519Sign(key.seed, text));
    }
};

} // namespace

TEST(ResponseSignature, OutcomesOfTheHeader)
{
    Signer s;
    RecordedRequest req;
    req.method = "GET";
    req.target = "/v1/rooms/r1?x=1";
    req.headers = {{"x-quorvell-resp-nonce", "bm9uY2Vub25jZW5vbmNlMQ=="}};
    const QString nonce = QStringLiteral("bm9uY2Vub25jZW5vbmNlMQ==");
    const QString target = QStringLiteral("/v1/rooms/r1?x=1");
    const std::string good = s.header(req, 200, "{}");
    const auto verify = [&](std::optional<std::string> header, int status = 200, std::string body = "{}",
                            std::optional<TrustedResponseKeys> keys = std::nullopt) {
        std::optional<QByteArray> h;
        if (header) {
            h = QByteArray::fromStdString(*header);
        }
        return verifyResponseSignature(
            QByteArray::fromStdString(body), h, "get", nonce, status, target, keys ? keys : s.trusted());
    };
    EXPECT_EQ(verify(good), ResponseAuthOutcome::ok);
    EXPECT_EQ(verify("  " + good + " "), ResponseAuthOutcome::ok);
    EXPECT_EQ(verify(good, 201), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify(good, 200, "{ }"), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify(std::nullopt), ResponseAuthOutcome::missing);
    EXPECT_EQ(verify(" "), ResponseAuthOutcome::missing);
    EXPECT_EQ(verify("v2" + good.substr(2)), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify("v1;kid=relay1;ts=1;sig="), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify("v1;kid=relay1;ts=x1;sig=AAAA"), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify("v1;kid=other;ts=1;sig=AAAA"), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify("v1;kid=relay1;ts=1;sig=!!!"), ResponseAuthOutcome::bad);
    EXPECT_EQ(verify(good, 200, "{}", TrustedResponseKeys{}), ResponseAuthOutcome::noKey);
    EXPECT_EQ(verify(good, 200, "{}", TrustedResponseKeys{{"relay1", "c2hvcnQ="}}), ResponseAuthOutcome::bad);
    // A repeated part keeps its last value; unknown parts are ignored.
    EXPECT_EQ(verify("v1;kid=nope;x=y;=z;junk;" + good.substr(3)), ResponseAuthOutcome::ok);
    // The built-in key-server keys are used when none are given.
    EXPECT_EQ(verifyResponseSignature("{}", QByteArray::fromStdString(good), "GET", nonce, 200, target),
        ResponseAuthOutcome::bad);
}

TEST(ResponseSignature, SignedRoutesAndRouteKinds)
{
    for (const char* path : {"/v1/keys/bundle/d1", "/v1/device/d1/bundle", "/v1/device/d1/identity", "/v1/device/d1",
             "/v1/profile/search", "/v1/profile/p1/devices", "/v1/profile/p1/own_devices"}) {
        EXPECT_TRUE(responseSignedPath(QString::fromLatin1(path))) << path;
    }
    for (const char* path : {"/v1/device/self_status", "/v1/device/challenge", "/v1/device/", "/v1/keys/bundle",
             "/v1/profile/p1", "/v1/config", "/v2/device/d1"}) {
        EXPECT_FALSE(responseSignedPath(QString::fromLatin1(path))) << path;
    }
    for (const char* path : {"/v1/rooms/r1", "/v1/rooms/r1/members", "/v1/rooms/r1/call",
             "/v1/rooms/r1/call/e2ee_readiness", "/v1/active_devices/a/b", "/v1/ice/d1"}) {
        EXPECT_TRUE(relayResponseSignedPath("get", QString::fromLatin1(path))) << path;
        EXPECT_FALSE(relayResponseSignedPath("POST", QString::fromLatin1(path))) << path;
    }
    for (const char* path :
        {"/v1/rooms", "/v1/rooms/r1/invites", "/v1/active_devices/a", "/v1/send", "/v1/rooms//members"}) {
        EXPECT_FALSE(relayResponseSignedPath("GET", QString::fromLatin1(path))) << path;
    }
    const std::vector<std::pair<const char*, const char*>> kinds = {{"/v1/keys/bundle/d", "keys.bundle"},
        {"/v1/device/d/identity", "device.identity"}, {"/v1/device/d", "device.lookup"},
        {"/v1/profile/search?q=a", "profile.search"}, {"/v1/profile/p/devices", "profile.devices"},
        {"/v1/rooms/r", "rooms.room"}, {"/v1/rooms/r/call/e2ee_readiness", "rooms.call.e2ee_readiness"},
        {"/v1/active_devices/a/b", "active_devices"}, {"/v1/ice/d", "ice"}, {"/v1/x", "other"},
        {"/v1/blob/b", "other"}};
    for (const auto& [target, kind] : kinds) {
        EXPECT_EQ(ResponseAuthStats::routeKind(QString::fromLatin1(target)), QString::fromLatin1(kind)) << target;
    }
    EXPECT_EQ(
        responseSignedTarget(QUrl("https://h/v1/rooms/a%2Fb?x=1&y=%20")), QStringLiteral("/v1/rooms/a%2Fb?x=1&y=%20"));
}

namespace {

class SignedRelayTest : public RuntimeTest {
protected:
    SignedRelayTest()
    {
        installPrefs();
        server.route("GET", "/v1/rooms/r1", [this](const RecordedRequest& req) {
            Response r = Response::text(status, body);
            if (signAnswers) {
                r.headers.push_back({"x-quorvell-resp-sig", signer.header(req, status, body)});
            }
            return r;
        });
        server.route("GET", "/v1/send", [](const RecordedRequest&) { return Response::text(200, "plain"); });
    }

    SignedResponseClient client()
    {
        return SignedResponseClient(
            ctx, std::make_unique<ResilientHttpClient>(ctx, QString()), [this] { return keys; });
    }

    QUrl url(const char* path) const { return QUrl(QString::fromStdString(server.baseUrl() + path)); }

    LoopbackServer server;
    Signer signer;
    TrustedResponseKeys keys = signer.trusted();
    bool signAnswers = true;
    int status = 200;
    std::string body = R"({"room_id":"r1"})";
};

} // namespace

TEST_F(SignedRelayTest, SignedAnswerIsVerifiedAndAMissingOneRefusedWhenEnforced)
{
    SignedResponseClient c = client();
    HttpResponse r = runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")}));
    EXPECT_EQ(r.body, QByteArray(R"({"room_id":"r1"})"));
    EXPECT_EQ(server.requests().back().header("x-quorvell-resp-nonce").size(), 24u);
    // Unsigned routes carry no nonce.
    runTask(c.send(HttpRequest{"GET", url("/v1/send")}));
    EXPECT_FALSE(server.requests().back().hasHeader("x-quorvell-resp-nonce"));

    // Not enforced: a missing signature is logged once per route and passes.
    signAnswers = false;
    EXPECT_EQ(runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")})).status, 200);
    runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")}));
    EXPECT_EQ(countLog("missing"), 1);

    auto& enforcement = ServerAuthEnforcement::of(ctx);
    enforcement.applyVerified(ctx, true);
    EXPECT_EQ(prefs->getBool(ServerAuthEnforcement::kPrefKey), true);
    try {
        runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")}));
        ADD_FAILURE() << "an unsigned answer was accepted";
    } catch (const ServerUnauthenticatedException& e) {
        EXPECT_EQ(e.route(), u"rooms.room");
        EXPECT_EQ(e.outcome(), ResponseAuthOutcome::missing);
        EXPECT_STREQ(e.what(), "ServerUnauthenticatedException(route=rooms.room, outcome=missing)");
    }
    ASSERT_TRUE(enforcement.lastRejection());

    // A forged signature (another key) is refused too.
    signAnswers = true;
    keys = {{QString::fromStdString(signer.kid), b64Encode(crypto::ed25519Generate().publicKey)}};
    EXPECT_THROW(runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")})), ServerUnauthenticatedException);

    // 429 and 5xx answers pass unsigned; no relay key yet means nothing is checked.
    signAnswers = false;
    for (int s : {429, 503}) {
        status = s;
        EXPECT_EQ(runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")})).status, s);
    }
    status = 200;
    keys.clear();
    EXPECT_EQ(runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")})).status, 200);

    enforcement.applyVerified(ctx, false);
    EXPECT_FALSE(enforcement.lastRejection());
}

TEST_F(SignedRelayTest, TheStoredSwitchIsRestored)
{
    prefs->setBool(ServerAuthEnforcement::kPrefKey, true);
    signAnswers = false;
    SignedResponseClient c = client();
    EXPECT_THROW(runTask(c.send(HttpRequest{"GET", url("/v1/rooms/r1")})), ServerUnauthenticatedException);
}
