#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "security/auth_signer.h"
#include "transport/keys_client.h"
#include "transport/response_signature.h"
#include "transport/server_clock.h"

#include "support/fakes/fake_key_server.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

const QString kProfile = QStringLiteral("prof-1");
const QString kSecret = QStringLiteral("c2VjcmV0");

// The fake key server keeps real time, so this runtime's virtual clock starts now.
class KeysClientTest : public ::testing::Test {
protected:
    KeysClientTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        rt.installPrefs();
        fake.addProfile(kProfile.toStdString(), kSecret.toStdString());
        client = std::make_unique<KeysClient>(
            rt.ctx, QUrl(QString::fromStdString(fake.baseUrl())), QStringLiteral("828"), fake.responseKeys());
    }

    RequestSignature sign(const QString& deviceId, const crypto::Ed25519KeyPair& key,
        const std::function<QByteArray(int64_t, const QString&)>& text)
    {
        RequestSignature s{deviceId, ServerClock::instance(rt.ctx).nowMs(), AuthSigner::randomNonceB64(), {}};
        s.signatureB64 = AuthSigner::signEd25519B64(key, text(s.tsMs, s.nonceB64));
        return s;
    }

    bool registerDevice(const QString& deviceId, const crypto::Ed25519KeyPair& key, int64_t skewMs = 0)
    {
        const DeviceChallenge challenge = runTask(client->deviceChallenge(deviceId, kProfile, kSecret));
        DeviceRegistration reg{kProfile, kSecret, deviceId, b64Encode(key.publicKey),
            ServerClock::instance(rt.ctx).nowMs() + skewMs, challenge.nonceB64, {}, {}};
        reg.signatureB64 = AuthSigner::signEd25519B64(key,
            AuthSigner::keysRegisterMessage(
                kProfile, deviceId, reg.identityKeyPubB64, reg.tsMs, reg.challengeNonceB64));
        return runTask(client->registerDeviceProof(reg));
    }

    TestRuntime rt;
    FakeKeyServer fake;
    std::unique_ptr<KeysClient> client;
};

} // namespace

TEST_F(KeysClientTest, RegistersAndPublishesSignedKeys)
{
    const auto key = crypto::ed25519Generate();
    ASSERT_TRUE(registerDevice(QStringLiteral("dev-a"), key));

    KeysPublication p{kProfile, kSecret, QStringLiteral("dev-a"), b64Encode(key.publicKey), QStringLiteral("c3Br"),
        QStringLiteral("c2ln"), 1, {{7, "b3Rr"}, {3, "dGhyZWU="}, {5, "Zml2ZQ=="}}, QStringLiteral("YWNjdA=="),
        QString()};
    p.tsMs = ServerClock::instance(rt.ctx).nowMs();
    p.nonceB64 = AuthSigner::randomNonceB64();
    Json prekeys = Json::array();
    for (const auto& k : p.oneTimePrekeys) {
        prekeys.push_back({{"prekey_id", k.prekeyId}, {"prekey_pub_b64", k.prekeyPubB64.toStdString()}});
    }
    p.signatureB64 = AuthSigner::signEd25519B64(key,
        AuthSigner::keysPublishMessage(kProfile, p.deviceId, p.identityKeyPubB64, p.signedPrekeyPubB64,
            p.signedPrekeySigB64, AuthSigner::keysPublishMessageOtkHashB64(prekeys), p.tsMs, p.nonceB64));
    ASSERT_TRUE(runTask(client->publishKeys(p)));
    EXPECT_EQ(client->lastOtkRemaining(), 3);
    EXPECT_EQ(client->lastOtkMinRemainingId(), 3);

    const auto sent = fake.published("dev-a");
    EXPECT_FALSE(sent.contains("signed_prekey_id")); // id 1 is the default
    EXPECT_FALSE(sent.contains("account_identity_pub_b64")); // no certificate: neither is sent
    EXPECT_EQ(sent["one_time_prekeys"][0]["prekey_id"], 7); // the caller's order
    const auto keys = std::vector<std::string>{sent.items().begin().key()};
    EXPECT_EQ(keys.front(), "profile_id");

    // Id 2 and a certificate are sent; a wrong profile secret fails with the status and text.
    p.signedPrekeyId = 2;
    p.deviceCertB64 = QStringLiteral("Y2VydA==");
    runTask(client->publishKeys(p));
    EXPECT_EQ(fake.published("dev-a")["signed_prekey_id"], 2);
    EXPECT_EQ(fake.published("dev-a")["device_cert_b64"], "Y2VydA==");
    p.profileSecretB64 = QStringLiteral("d3Jvbmc=");
    try {
        runTask(client->publishKeys(p));
        ADD_FAILURE();
    } catch (const KeysError& e) {
        EXPECT_STREQ(e.what(), "publishKeys failed: 403 profile secret");
    }
    EXPECT_EQ(fake.http().requests().back().header("x-quorvell-client-build"), "828");
}

TEST_F(KeysClientTest, RegistrationRefusalsAreTyped)
{
    const auto key = crypto::ed25519Generate();
    try {
        registerDevice(QStringLiteral("dev-b"), key, /*skewMs*/ -3'600'000);
        ADD_FAILURE();
    } catch (const KeysPolicyFailure& e) {
        EXPECT_EQ(e.code(), KeysPolicyFailureCode::clockSkew);
        EXPECT_TRUE(e.isTransientRetryable());
    }
    const auto other = crypto::ed25519Generate();
    const DeviceChallenge challenge = runTask(client->deviceChallenge(QStringLiteral("dev-b"), kProfile, kSecret));
    DeviceRegistration forged{kProfile, kSecret, QStringLiteral("dev-b"), b64Encode(key.publicKey),
        ServerClock::instance(rt.ctx).nowMs(), challenge.nonceB64, {}, {}};
    forged.signatureB64 = AuthSigner::signEd25519B64(other,
        AuthSigner::keysRegisterMessage(
            kProfile, forged.deviceId, forged.identityKeyPubB64, forged.tsMs, forged.challengeNonceB64));
    try {
        runTask(client->registerDeviceProof(forged));
        ADD_FAILURE();
    } catch (const KeysPolicyFailure& e) {
        EXPECT_EQ(e.code(), KeysPolicyFailureCode::signatureInvalid);
        EXPECT_FALSE(e.isTransientRetryable());
    }
    EXPECT_EQ(keysPolicyFailureCodeFromWire(QStringLiteral("something_new")), KeysPolicyFailureCode::unknown);
    EXPECT_EQ(keysPolicyFailureCodeName(KeysPolicyFailureCode::storeError), u"KeysPolicyFailureCode.storeError");
    EXPECT_THROW(runTask(client->deviceChallenge(QStringLiteral("dev-b"), kProfile, QStringLiteral("bad"))), KeysError);
}

TEST_F(KeysClientTest, SignedReadsAndVerifiedAnswers)
{
    const auto key = crypto::ed25519Generate();
    ASSERT_TRUE(registerDevice(QStringLiteral("dev/a b"), key));
    const QString me = QStringLiteral("dev/a b");

    // The id goes into the path as one encoded segment; the fake checks the signature.
    auto sig = sign(
        me, key, [&](int64_t ts, const QString& n) { return AuthSigner::keysFetchDeviceBundleMessage(me, me, ts, n); });
    EXPECT_TRUE(runTask(client->fetchDeviceBundle(me, sig)).empty()); // nothing published yet
    auto seen = fake.http().requests().back();
    EXPECT_EQ(seen.path(), "/v1/device/dev%2Fa%20b/bundle");
    EXPECT_EQ(seen.header("x-quorvell-resp-nonce").size(), 24u);
    EXPECT_TRUE(fake.refusals().empty());

    // The same signature with another time is refused: the fake rebuilds the text.
    sig.tsMs += 1;
    EXPECT_THROW(runTask(client->fetchDeviceBundle(me, sig)), KeysError);
    EXPECT_EQ(fake.refusals().back(), "bad_signature");

    // Without a requester the bundle read carries no signature but still a response nonce.
    runTask(client->fetchBundle(kProfile));
    seen = fake.http().requests().back();
    EXPECT_FALSE(seen.hasHeader("x-quorvell-signature-b64"));
    EXPECT_TRUE(seen.hasHeader("x-quorvell-resp-nonce"));

    // The self-status read is signed but its answer is not.
    const auto status = runTask(client->deviceSelfStatus(sign(
        me, key, [&](int64_t ts, const QString& n) { return AuthSigner::keysDeviceSelfStatusMessage(me, ts, n); })));
    EXPECT_EQ(status.status, u"active");
    EXPECT_FALSE(fake.http().requests().back().hasHeader("x-quorvell-resp-nonce"));

    // With enforcement on, an unsigned answer is refused.
    ServerAuthEnforcement::of(rt.ctx).applyVerified(rt.ctx, true);
    EXPECT_NO_THROW(runTask(client->fetchBundle(kProfile)));
    fake.signAnswers = false;
    EXPECT_THROW(runTask(client->fetchBundle(kProfile)), ServerUnauthenticatedException);
}

TEST_F(KeysClientTest, DeviceListsConfigAndEndpoints)
{
    fake.addDevice(kProfile.toStdString(), "a", crypto::ed25519Generate().publicKey);
    fake.addDevice(kProfile.toStdString(), "b", crypto::ed25519Generate().publicKey);
    const auto statuses = runTask(client->listDeviceStatuses(kProfile, {}));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].deviceId, u"a");
    EXPECT_EQ(statuses[1].deviceId, u"b");
    EXPECT_TRUE(statuses[0].hasBundle);
    EXPECT_FALSE(statuses[0].hasBundleMetadata());
    EXPECT_EQ(runTask(client->listDevices(kProfile, {})).size(), 3); // as sent, untrimmed

    EXPECT_EQ(runTask(client->getConfig())["v"], 1);
    EXPECT_FALSE(runTask(client->getTransportEndpoints()));
    fake.http().route("GET", "/v1/transport/endpoints",
        [](const testsrv::RecordedRequest&) { return testsrv::Response::text(500, "down"); });
    try {
        runTask(client->getTransportEndpoints());
        ADD_FAILURE();
    } catch (const KeysError& e) {
        EXPECT_STREQ(e.what(), "getTransportEndpoints failed: 500");
    }
    fake.http().route(
        "GET", "/v1/config", [](const testsrv::RecordedRequest&) { return testsrv::Response::text(200, "[1]"); });
    try {
        runTask(client->getConfig());
        ADD_FAILURE();
    } catch (const KeysError& e) {
        EXPECT_STREQ(e.what(), "getConfig returned invalid json payload");
    }
}

TEST_F(KeysClientTest, ServerDatesCorrectTheClockAndAreLogged)
{
    fake.clockOffsetMs = 120'000;
    runTask(client->getConfig());
    EXPECT_NEAR(static_cast<double>(ServerClock::instance(rt.ctx).offsetMs()), 120'000.0, 2'000.0);
    EXPECT_EQ(rt.countLog(QStringLiteral("server_clock_skew")), 1);
    // The date has whole seconds: the learned offset is 119 or 120 s.
    EXPECT_EQ(rt.countLog(QStringLiteral("offset_s=119")) + rt.countLog(QStringLiteral("offset_s=120")), 1);
}
