// The relay HTTP API against a loopback relay whose routes verify every
// signature over the canonical text written out below, byte for byte: one
// golden row per operation (method, encoded path, headers, body with its key
// order, canonical text), then the failure paths.

#include "core/base64.h"
#include "crypto/primitives.h"
#include "transport/relay_http_api.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"

#include "support/fakes/fake_relay.h"
#include "support/fakes/relay_http_routes.h"
#include "support/test_runtime.h"
#include "transport/relay_http_golden.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

const QString kDevice = QStringLiteral("dev-A");

class RelayHttpApiTest : public ::testing::Test {
protected:
    RelayHttpApiTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
        , routes(relay)
        , identity(crypto::ed25519Generate())
    {
        rt.installPrefs();
        routes.addDevice(kDevice.toStdString(), identity.publicKey);
        api = makeApi(QStringLiteral("rb-9"));
    }

    std::unique_ptr<RelayHttpApi> makeApi(const QString& clientBuild, const QString& hardenedBuild = "828")
    {
        auto http = std::make_shared<SignedResponseClient>(
            rt.ctx, std::make_unique<ResilientHttpClient>(rt.ctx, hardenedBuild), [] { return TrustedResponseKeys{}; });
        auto seed = identity.clone();
        auto loader = [pair = std::make_shared<crypto::Ed25519KeyPair>(
                           std::move(seed))]() -> QCoro::Task<crypto::Ed25519KeyPair> { co_return pair->clone(); };
        // The base's own path is replaced by every operation's absolute path.
        return std::make_unique<RelayHttpApi>(rt.ctx, kDevice,
            QUrl(QString::fromStdString(relay.baseUrl() + "/ignored/base/")), std::move(http), loader, clientBuild);
    }

    testsrv::RecordedRequest lastRequest()
    {
        const auto all = relay.http().requests();
        return all.empty() ? testsrv::RecordedRequest{} : all.back();
    }

    TestRuntime rt;
    FakeRelay relay;
    RelayHttpRoutes routes;
    crypto::Ed25519KeyPair identity;
    std::unique_ptr<RelayHttpApi> api;
};

} // namespace

TEST_F(RelayHttpApiTest, EveryOperationSendsItsGoldenRequest)
{
    runGoldenTable(*api, relay.http(), routes);
}

TEST_F(RelayHttpApiTest, TheRelayRefusesAWrongCanonicalText)
{
    // The verifier is strict: a text that differs in one line is refused.
    routes.expectSigned("POST", "/v1/rooms/r1/leave", roomHead("QUORVELL-RELAY-HTTP-ROOM-LEAVE-V2"));
    try {
        runTask(api->leaveRoom("r1"));
        ADD_FAILURE() << "no failure";
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_TRUE(e.text().startsWith(u"Relay room leave failed HTTP 401: ")) << e.what();
        EXPECT_EQ(routes.refusals(), std::vector<std::string>{"bad_signature"});
    }
}

namespace {

HttpResponse answerOf(int status, QByteArray body, QByteArray type = "application/json")
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!type.isEmpty()) {
        r.headers.append({"content-type", type});
    }
    return r;
}

} // namespace

TEST(RelayHttpDecode, FailuresCarryTheRelaysMessageOrTheTrimmedBody)
{
    struct Case {
        int status;
        QByteArray body;
        QByteArray type;
        const char* message;
    };
    const Case cases[] = {
        {403, R"({"message":"   ","code":"forbidden"})", "application/json", "HTTP 403"},
        {500, " plain oops \n", "text/plain", "plain oops"},
        {409, R"( {"message":5} )", "application/json", R"({"message":5})"},
        {404, R"({"code":"not_member","message":" not a member "})", "application/json", "not a member"},
        {502, "", "", "HTTP 502"},
        {400, "[1]", "application/json", "HTTP 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        try {
            RelayHttpApi::_decodeRelayJsonBody(QStringLiteral("Relay room get"), answerOf(c.status, c.body, c.type));
            ADD_FAILURE() << "no failure";
        } catch (const RelayHttpException& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.body(), QString::fromUtf8(c.body)) << "the whole body is kept for the callers' codes";
            EXPECT_EQ(e.text(), QStringLiteral("Relay room get failed HTTP %1: %2").arg(c.status).arg(c.message));
        }
    }
}

TEST(RelayHttpDecode, SuccessBodiesMustBeJsonObjects)
{
    EXPECT_EQ(RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, R"({"a":1})")).at("a"), 1);
    try {
        RelayHttpApi::_decodeRelayJsonBody("L", answerOf(201, "[1,2]"));
        ADD_FAILURE();
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.message(), "Unexpected response body");
        EXPECT_EQ(e.status(), 201);
        EXPECT_EQ(e.body(), QStringLiteral("[1,2]"));
    }
    EXPECT_THROW(RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, "")), nlohmann::json::parse_error);
    // Bytes that are not UTF-8 are refused, never replaced and read.
    EXPECT_THROW(RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, "{\"a\":\"\xff\"}")), std::runtime_error);
    // Latin-1 when the type names no JSON and no charset.
    EXPECT_EQ(
        RelayHttpApi::_decodeRelayJsonBody("L", answerOf(200, "{\"a\":\"\xe9\"}", "text/plain")).at("a"), "\xc3\xa9");

    const RelayHttpException statusless(
        QStringLiteral("Relay room call media join"), "missing media session in response");
    EXPECT_EQ(statusless.text(), "Relay room call media join failed: missing media session in response");
}

TEST(RelayHttpDecode, AuthFailureHints)
{
    EXPECT_TRUE(relayAuthFailureHint(401, "bad TIMESTAMP").startsWith(u" \u2014 the device clock is off"));
    EXPECT_TRUE(relayAuthFailureHint(401, "Unknown Device").startsWith(u" \u2014 the server does not know"));
    EXPECT_TRUE(relayAuthFailureHint(401, "nonce and signature").startsWith(u" \u2014 the device signature"));
    EXPECT_EQ(relayAuthFailureHint(401, "nonce reused"), u" \u2014 the request was replayed or arrived twice.");
    EXPECT_EQ(relayAuthFailureHint(401, "other"), "");
    EXPECT_EQ(relayAuthFailureHint(403, "timestamp"), "");
}

TEST(RelayHttpDecode, MediaContractQuery)
{
    const QUrl base(QStringLiteral("https://relay.test/v1/rooms/r/call/c/media?x=1&media_contract=old"));
    EXPECT_EQ(RelayHttpApi::_withMediaContract(base, " ").toString(), base.toString());
    const QUrl u = RelayHttpApi::_withMediaContract(base, " room_media_e2ee_v1 ");
    EXPECT_EQ(u.query(), "x=1&media_contract=room_media_e2ee_v1");
}

TEST_F(RelayHttpApiTest, OperationsThatSendNothing)
{
    EXPECT_EQ(runTask(api->fetchActiveDevices("  ")), std::nullopt);
    EXPECT_EQ(runTask(api->rebindDevice(" dev-A ")), 0);
    EXPECT_EQ(runTask(api->rebindDevice("  ")), 0);
    runTask(api->setPushToken(true, "apns", "  "));
    runTask(api->setProfileBlocked(true, " "));
    EXPECT_EQ(runTask(api->fetchRoomMembersBuildAtLeast(0, "r1")), std::nullopt);
    try {
        runTask(api->getCallSession("att", "  "));
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_EQ(e.text(), "Relay call session requires non-empty call identifiers");
    }
    EXPECT_EQ(relay.http().requestCount(), 0u);
}

TEST_F(RelayHttpApiTest, DirectOperationsReportTheirOwnFailures)
{
    // Active devices never throw: a failed answer or a bad body is logged.
    routes.expectSigned("GET", "/v1/active_devices/dev-A/p1", "", 500, "{}");
    routes.answer("GET", "/v1/active_devices/dev-A/p2", 200, R"({"device_ids":"nope","profile_id":5})");
    EXPECT_EQ(runTask(api->fetchActiveDevices("p1")), std::nullopt); // refused: 401 from the strict route
    EXPECT_EQ(rt.countLog("active_devices_http_error"), 1);
    EXPECT_EQ(runTask(api->fetchActiveDevices("p2")), std::nullopt);
    EXPECT_EQ(rt.countLog("active_devices_fetch_fail"), 1);
    EXPECT_EQ(rt.countLog("RelayJsonTypeError"), 1);

    // The push token names the clock when the relay says "timestamp" in any case.
    routes.answer("POST", "/v1/push/dev-A", 401, "TIMESTAMP out of window", "text/plain");
    try {
        runTask(api->setPushToken(false, "apns", ""));
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_TRUE(e.text().startsWith(
            u"Relay push token set failed: Relay push token set failed: HTTP 401 \u2014 the device clock is off"))
            << e.what();
    }
    routes.answer("GET", "/v1/blocks/dev-A", 503, "");
    try {
        runTask(api->listBlockedProfiles());
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_EQ(e.text(), "Relay blocks list failed: Relay blocks list failed: HTTP 503");
    }
    routes.answer("GET", "/v1/ice/dev-A", 200, "[]");
    try {
        runTask(api->getIceConfig());
        ADD_FAILURE();
    } catch (const RelayStateError& e) {
        EXPECT_TRUE(e.text().startsWith(u"Relay ice config failed: ")) << e.what();
    }

    // Health: 426 is a verdict to read, 404 means unreachable.
    routes.answer("GET", "/health", 426, R"({"status":"ok","min_client_protocol_version":2})");
    EXPECT_TRUE(runTask(api->healthStatus()).reachable);
    routes.answer("GET", "/health", 404, "{}");
    EXPECT_FALSE(runTask(api->healthStatus()).reachable);
    routes.answer("POST", "/v1/transport/report", 500, "{}");
    EXPECT_FALSE(runTask(api->postTransportReport(Json::object())));
}

// Answers nested past the shared depth limit used to overflow the stack while
// being read (and a non-text ICE URL while being written out as text). Now the
// ICE request fails as for any unreadable answer and the health probe reports
// the relay unreachable; a nested URL within the limit still reads as text.
TEST_F(RelayHttpApiTest, DeeplyNestedAnswersFailLikeUnreadableOnes)
{
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    routes.answer("GET", "/v1/ice/dev-A", 200,
        R"({"ice_servers":[{"urls":["turn:a",)" + nested(3000) + R"(]}],"expires_at_ms":5})");
    try {
        runTask(api->getIceConfig());
        ADD_FAILURE() << "no failure";
    } catch (const RelayStateError& e) {
        EXPECT_TRUE(e.text().startsWith(u"Relay ice config failed: ")) << e.what();
    }
    routes.answer("GET", "/v1/ice/dev-A", 200, R"({"ice_servers":[{"urls":["turn:a",)" + nested(2) + R"(]}]})");
    const auto ice = runTask(api->getIceConfig());
    ASSERT_EQ(ice.servers.size(), 1u);
    EXPECT_EQ(ice.servers[0].urls, (QStringList{"turn:a", "[[]]"}));

    routes.answer("GET", "/health", 200, R"({"status":"ok","z":)" + nested(3000) + "}");
    EXPECT_FALSE(runTask(api->healthStatus()).reachable);
}

TEST_F(RelayHttpApiTest, ResultsAreReadFromTheAnswers)
{
    routes.answer("GET", "/v1/blocks/dev-A", 200, R"({"blocked_profile_ids":[" p1 ","",3,"p2"]})");
    EXPECT_EQ(runTask(api->listBlockedProfiles()), QStringList({"p1", "p2"}));
    routes.answer("POST", "/v1/rooms/r1/broadcast", 200, R"({"accepted":[" d1",2,"d2"]})");
    const QStringList to{QStringLiteral("d1"), QStringLiteral("d2")};
    EXPECT_EQ(runTask(api->broadcastRoomWire("r1", "m", "eA==", to)), (std::set<QString>{" d1", "d2"}));
    routes.answer("POST", "/v1/rooms/r1/broadcast", 200, R"({})");
    EXPECT_TRUE(runTask(api->broadcastRoomWire("r1", "m", "eA==", to)).empty());
    routes.answer("POST", "/v1/device/rebind", 200, R"({"moved":3.9})");
    EXPECT_EQ(runTask(api->rebindDevice("old")), 3);
    routes.answer("POST", "/v1/profile/delete", 200, R"({"ok":1})");
    EXPECT_FALSE(runTask(api->deleteProfileData({}, "p"))) << "only JSON true counts";
    routes.answer("GET", "/v1/rooms/r1", 200, R"({"members_build_at_least":"yes"})");
    EXPECT_EQ(runTask(api->fetchRoomMembersBuildAtLeast(5, "r1")), std::nullopt);
    routes.answer("POST", "/v1/rooms/r1/call/c1/media/join", 200, R"({"ok":true})");
    try {
        runTask(api->joinRoomCallMedia("r1", "c1", "", true, false, false));
        ADD_FAILURE();
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.text(), "Relay room call media join failed: missing media session in response");
        EXPECT_FALSE(e.status().has_value());
    }
}

// The relay may answer a join with the contract it wants. Stepping down
// from end-to-end encrypted media would silently drop frame encryption, so
// that answer becomes a typed failure the call screen shows, never a retry.
TEST_F(RelayHttpApiTest, ContractMismatchNeverStepsDownFromEndToEndEncryption)
{
    routes.answer("POST", "/v1/rooms/r1/call/c1/media/join", 409,
        R"({"code":"conflict","message":"room_call_contract_mismatch:room_media_v1, call is plain"})");
    try {
        runTask(api->joinRoomCallMedia("r1", "c1", "room_media_e2ee_v1", true, false, false));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch& e) {
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(e.relayContract(), "room_media_v1");
        EXPECT_TRUE(e.isDowngrade());
        EXPECT_EQ(e.retryContract(), std::nullopt);
        EXPECT_TRUE(e.userMessage().contains(u"not end-to-end encrypted"));
    }
    // Asked for plain media, told to use encrypted media: worth one retry.
    routes.answer("POST", "/v1/rooms/r1/call", 409, "room_call_contract_mismatch:room_media_e2ee_v1", "text/plain");
    try {
        runTask(api->joinRoomCall("r1", "audio", false));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch& e) {
        EXPECT_EQ(e.requestedContract(), "room_media_v1");
        EXPECT_FALSE(e.isDowngrade());
        EXPECT_EQ(e.retryContract(), QStringLiteral("room_media_e2ee_v1"));
    }
    // An unknown contract is shown, not tried.
    routes.answer("GET", "/v1/rooms/r1/call/c1/media", 409, R"({"message":"room_call_contract_mismatch:sfu_v9"})");
    try {
        runTask(api->getRoomCallMedia("r1", "c1", ""));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch& e) {
        EXPECT_EQ(e.retryContract(), std::nullopt);
    }
    // A 409 without the marker stays a plain relay failure.
    routes.answer("POST", "/v1/rooms/r1/call", 409, R"({"message":"busy"})");
    try {
        runTask(api->joinRoomCall("r1", "audio", false));
        ADD_FAILURE();
    } catch (const RelayRoomCallContractMismatch&) {
        ADD_FAILURE() << "not a contract mismatch";
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.message(), "busy");
    }
}

// With enforcement on, an unsigned answer to a signed route is refused; the
// ICE read lets that refusal through unchanged, the build probe never raises.
TEST_F(RelayHttpApiTest, UnsignedAnswersToSignedRoutesAreRefusedWhenEnforced)
{
    ServerAuthEnforcement::of(rt.ctx).applyVerified(rt.ctx, true);
    const auto key = crypto::ed25519Generate();
    auto http = std::make_shared<SignedResponseClient>(
        rt.ctx, std::make_unique<ResilientHttpClient>(rt.ctx, "828"), [pub = b64Encode(key.publicKey)] {
            return TrustedResponseKeys{{QStringLiteral("rk1"), pub}};
        });
    auto pair = std::make_shared<crypto::Ed25519KeyPair>(identity.clone());
    auto loader = [pair]() -> QCoro::Task<crypto::Ed25519KeyPair> { co_return pair->clone(); };
    RelayHttpApi strict(rt.ctx, kDevice, QUrl(QString::fromStdString(relay.baseUrl())), http, loader);

    routes.answer("GET", "/v1/ice/dev-A", 200, "{}");
    EXPECT_THROW(runTask(strict.getIceConfig()), ServerUnauthenticatedException);
    routes.answer("GET", "/v1/rooms/r1", 200, R"({"members_build_at_least":true})");
    EXPECT_THROW(runTask(strict.getRoom("r1")), ServerUnauthenticatedException);
    EXPECT_EQ(runTask(strict.fetchRoomMembersBuildAtLeast(3, "r1")), std::nullopt);
    // Writes are not signed by the relay: their answers are taken as they are.
    routes.answer("POST", "/v1/rooms/r1/leave", 200, R"({"room":{},"membership":{}})");
    EXPECT_NO_THROW(runTask(strict.leaveRoom("r1")));
}

// The relay's own refusals, as the loopback relay words them, give the
// matching explanation: the clock, an unknown device or the signature.
TEST_F(RelayHttpApiTest, TheRelaysRefusalsGetTheirHints)
{
    // The common path reads the relay's message from its error body.
    routes.addDevice(kDevice.toStdString(), crypto::ed25519Generate().publicKey);
    routes.expectSigned("POST", "/v1/rooms/r1/leave", roomHead("QUORVELL-RELAY-HTTP-ROOM-LEAVE-V1"));
    try {
        runTask(api->leaveRoom("r1"));
        ADD_FAILURE() << "no failure";
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.text(), u"Relay room leave failed HTTP 401: bad signature");
    }

    routes.expectSigned("POST", "/v1/push/dev-A",
        "QUORVELL-RELAY-HTTP-PUSH-TOKEN-SET-V1\ndevice_id=dev-A\ntoken=\nplatform=apns\nenabled=0\npolicy_b64=\n");
    struct Case {
        const char* what;
        QByteArray key; // the identity key the relay holds
        int64_t clockOffsetMs;
        const char16_t* hint;
    };
    // The clock last: the refusal's date sets the client's clock.
    const Case cases[] = {
        {"unknown device", QByteArray(), 0, u" \u2014 the server does not know this device yet"},
        {"signature", crypto::ed25519Generate().publicKey, 0, u" \u2014 the device signature did not verify"},
        {"clock", identity.publicKey, 3'600'000, u" \u2014 the device clock is off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        routes.addDevice(kDevice.toStdString(), c.key);
        relay.clockOffsetMs = c.clockOffsetMs;
        try {
            runTask(api->setPushToken(false, "apns", ""));
            ADD_FAILURE() << "no failure";
        } catch (const RelayStateError& e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("HTTP 401") + QString::fromUtf16(c.hint))) << e.what();
        }
    }
    relay.clockOffsetMs = 0;
}
