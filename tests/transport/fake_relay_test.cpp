// The fake relay itself: it must accept exactly what a correct client sends
// and refuse the rest, or the relay client's tests prove nothing.

#include "core/base64.h"
#include "crypto/primitives.h"
#include "security/auth_signer.h"
#include "transport/resilient_http_client.h"
#include "transport/resilient_web_socket.h"

#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace quorvell;
using namespace quorvell::test;
using namespace std::chrono_literals;

namespace {

class FakeRelayTest : public ::testing::Test {
protected:
    FakeRelayTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
        , key(crypto::ed25519Generate())
    {
        relay.addDevice("dev-a", key.publicKey);
    }

    QString hello(int64_t ts, const crypto::Ed25519KeyPair& signer, QString nonce = AuthSigner::randomNonceB64())
    {
        const QString sig
            = AuthSigner::signEd25519B64(signer, AuthSigner::relayHelloMessage(QStringLiteral("dev-a"), nonce, ts));
        return QString::fromStdString(nlohmann::ordered_json{{"type", "hello_auth"}, {"device_id", "dev-a"},
            {"ts_ms", ts}, {"nonce_b64", nonce.toStdString()},
            {"signature_b64",
                sig.toStdString()}}.dump());
    }

    HttpResponse ack(int64_t seq, const std::string& msgId, int64_t ts, const crypto::Ed25519KeyPair& signer,
        QString nonce = AuthSigner::randomNonceB64())
    {
        HttpRequest r;
        r.method = "POST";
        r.url = QUrl(QString::fromStdString(relay.baseUrl() + "/v1/ack"));
        r.body = QByteArray::fromStdString(
            nlohmann::ordered_json{{"device_id", "dev-a"}, {"seq", seq}, {"msg_id", msgId}}.dump());
        r.headers = {{"content-type", "application/json"}, {"x-quorvell-device-id", "dev-a"},
            {"x-quorvell-ts-ms", QByteArray::number(static_cast<qlonglong>(ts))},
            {"x-quorvell-nonce-b64", nonce.toUtf8()},
            {"x-quorvell-signature-b64",
                AuthSigner::signEd25519B64(signer, AuthSigner::relayHttpAckMessage("dev-a", seq, ts, nonce)).toUtf8()}};
        ResilientHttpClient http(rt.ctx, {});
        return runTask(http.send(r));
    }

    TestRuntime rt;
    crypto::Ed25519KeyPair key;
    FakeRelay relay;
};

} // namespace

TEST_F(FakeRelayTest, GreetsASignedHelloAndDeliversInThePlannedOrder)
{
    for (int i = 1; i <= 3; ++i) {
        relay.enqueue("dev-a", "m" + std::to_string(i), "Y3Q=", "dev-b");
    }
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool) {
        return std::vector<int64_t>{seqs[2], seqs[0], seqs[0], seqs[1]};
    });
    ResilientWebSocket ws(*rt.scheduler);
    std::vector<nlohmann::json> got;
    ws.onText = [&](const QString& t) { got.push_back(nlohmann::json::parse(t.toStdString())); };
    runTask(ws.open(QUrl(QString::fromStdString(relay.wsUrl())), {}));
    ws.sendText(hello(QDateTime::currentMSecsSinceEpoch(), key));
    ASSERT_TRUE(spinUntil([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0]["type"], "welcome");
    EXPECT_EQ(got[0]["next_seq"], 4);
    ws.sendText(QStringLiteral(R"({"type":"fetch_pending","device_id":"dev-a","from_seq":1})"));
    ASSERT_TRUE(spinUntil([&] { return got.size() == 5; }));
    std::vector<int64_t> order;
    for (size_t i = 1; i < got.size(); ++i) {
        order.push_back(got[i]["seq"].get<int64_t>());
    }
    EXPECT_EQ(order, (std::vector<int64_t>{3, 1, 1, 2}));
    EXPECT_EQ(got[1]["from_device_id"], "dev-b");

    ws.sendText(QStringLiteral(R"({"type":"ack","device_id":"dev-a","seq":1,"msg_id":"m1"})"));
    ws.sendText(QStringLiteral(R"({"type":"ack","device_id":"dev-a","seq":2,"msg_id":"wrong"})"));
    ASSERT_TRUE(spinUntil([&] { return relay.acks().size() == 2; }));
    EXPECT_EQ(relay.held("dev-a").size(), 2u); // the mismatched ack leaves 2 held
}

// Refusals carry the relay's words, which the client acts on ("unknown
// device", "bad signature") or explains ("timestamp", "nonce").
TEST_F(FakeRelayTest, RefusesAForgedSkewedOrReplayedGreetingInTheRelaysWords)
{
    const auto other = crypto::ed25519Generate();
    const QString usedNonce = AuthSigner::randomNonceB64();
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    struct Case {
        QString text;
        const char* why;
        const char* message;
    };
    const Case cases[] = {
        {hello(now, other), "bad_signature", "bad signature"},
        {hello(now - 3'600'000, key), "clock_skew", "timestamp out of window"},
        {hello(now, key, usedNonce), "", ""}, // accepted
        {hello(now, key, usedNonce), "nonce_replay", "nonce already used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ResilientWebSocket ws(*rt.scheduler);
        std::vector<nlohmann::json> got;
        bool done = false;
        ws.onText = [&](const QString& t) { got.push_back(nlohmann::json::parse(t.toStdString())); };
        ws.onDone = [&] { done = true; };
        runTask(ws.open(QUrl(QString::fromStdString(relay.wsUrl())), {}));
        ws.sendText(c.text);
        if (std::string(c.why).empty()) {
            ASSERT_TRUE(spinUntil([&] { return got.size() == 1; }));
            EXPECT_EQ(got[0]["type"], "welcome");
            continue;
        }
        ASSERT_TRUE(spinUntil([&] { return done; }));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (nlohmann::json{{"type", "error"}, {"code", "auth_failed"}, {"message", c.message}}));
        EXPECT_EQ(relay.refusals().back(), c.why);
    }
    relay.addDevice("dev-a", QByteArray()); // registered, key not known yet
    ResilientWebSocket ws(*rt.scheduler);
    QString got;
    ws.onText = [&](const QString& t) { got = t; };
    runTask(ws.open(QUrl(QString::fromStdString(relay.wsUrl())), {}));
    ws.sendText(hello(now, key));
    ASSERT_TRUE(spinUntil([&] { return !got.isEmpty(); }));
    EXPECT_TRUE(got.contains(QStringLiteral("\"unknown device\""))) << got.toStdString();
}

TEST_F(FakeRelayTest, ChecksTheSignatureAndNonceOfAnHttpAcknowledgement)
{
    const int64_t seq = relay.enqueue("dev-a", "m1", "Y3Q=");
    const auto other = crypto::ed25519Generate();
    const auto message = [](const HttpResponse& r) {
        return nlohmann::json::parse(r.body.toStdString(), nullptr, false).value("message", std::string());
    };
    const HttpResponse forged = ack(seq, "m1", QDateTime::currentMSecsSinceEpoch(), other);
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(message(forged), "bad signature");
    const HttpResponse skewed = ack(seq, "m1", QDateTime::currentMSecsSinceEpoch() - 3'600'000, key);
    EXPECT_EQ(skewed.status, 401);
    EXPECT_EQ(message(skewed), "timestamp out of window");
    EXPECT_FALSE(skewed.header("date").isEmpty());
    EXPECT_EQ(relay.held("dev-a").size(), 1u);

    // Another message under the number: a conflict, and nothing released.
    const QString nonce = AuthSigner::randomNonceB64();
    EXPECT_EQ(ack(seq, "m2", QDateTime::currentMSecsSinceEpoch(), key, nonce).status, 409);
    EXPECT_EQ(relay.held("dev-a").size(), 1u);
    // The same signed request again is a replay, whatever it asks.
    const HttpResponse replayed = ack(seq, "m1", QDateTime::currentMSecsSinceEpoch(), key, nonce);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(message(replayed), "nonce already used");
    EXPECT_EQ(ack(seq, "m1", QDateTime::currentMSecsSinceEpoch(), key).status, 200);
    EXPECT_TRUE(relay.held("dev-a").empty());
    EXPECT_EQ(ack(seq, "m1", QDateTime::currentMSecsSinceEpoch(), key).status, 200); // no longer held: not an error
    EXPECT_EQ(relay.refusals(), (std::vector<std::string>{"bad_signature", "clock_skew", "nonce_replay"}));

    relay.failNext("POST", "/v1/ack", testsrv::Response::text(503, "busy"));
    EXPECT_EQ(ack(seq, "m1", QDateTime::currentMSecsSinceEpoch(), key).status, 503);
}

TEST_F(FakeRelayTest, KeepsWhatItHoldsAcrossARestartOnTheSamePort)
{
    relay.enqueue("dev-a", "m1", "Y3Q=");
    const std::string url = relay.baseUrl();
    relay.kill();
    EXPECT_EQ(relay.held("dev-a").size(), 1u);
    relay.restart();
    EXPECT_EQ(relay.baseUrl(), url);
    EXPECT_EQ(ack(1, "m1", QDateTime::currentMSecsSinceEpoch(), key).status, 200);
    EXPECT_TRUE(relay.held("dev-a").empty());
}
