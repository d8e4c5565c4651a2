#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "crypto/random_source.h"
#include "security/auth_signer.h"

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

crypto::Ed25519KeyPair rfc8032Test1()
{
    // RFC 8032, section 7.1, TEST 1.
    const auto seed = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    crypto::Ed25519KeyPair kp{secret32From(seed), {}};
    kp.publicKey = crypto::ed25519PublicFromSeed(kp.seed);
    return kp;
}

} // namespace

TEST(AuthSigner, CanonicalTextIsVerbatimLineByLine)
{
    const QByteArray text = CanonicalText(u"QUORVELL-TEST-OP-V1")
                                .field(u"empty", QStringView())
                                .field(u"title", u"a=b c")
                                .flag(u"flag", true)
                                .flag(u"off", false)
                                .field(u"count", int64_t{-42})
                                .stamp(1700000000123, u"bm9uY2U=")
                                .bytes();
    EXPECT_EQ(text,
        QByteArray("QUORVELL-TEST-OP-V1\nempty=\ntitle=a=b c\nflag=1\noff=0\ncount=-42\n"
                   "ts_ms=1700000000123\nnonce_b64=bm9uY2U=\n"));
}

TEST(AuthSigner, RelayHelloText)
{
    EXPECT_EQ(AuthSigner::relayHelloMessage(QStringLiteral("dev-1"), QStringLiteral("n=="), 17),
        QByteArray("QUORVELL-RELAY-HELLO-V1\ndevice_id=dev-1\nts_ms=17\nnonce_b64=n==\n"));
}

TEST(AuthSigner, SignatureMatchesRfc8032AndVerifies)
{
    const auto kp = rfc8032Test1();
    EXPECT_EQ(b64Encode(kp.publicKey),
        b64Encode(QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
    const QString sig = AuthSigner::signEd25519B64(kp, QByteArray());
    EXPECT_EQ(sig.size(), 88);
    EXPECT_EQ(*b64Decode(sig.toLatin1()),
        QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    const QByteArray msg = AuthSigner::relayHelloMessage(QStringLiteral("d"), AuthSigner::randomNonceB64(), 5);
    EXPECT_TRUE(crypto::ed25519Verify(kp.publicKey, msg, *b64Decode(AuthSigner::signEd25519B64(kp, msg).toLatin1())));
}

TEST(AuthSigner, NoncesAreFreshAndDigestsStandardBase64)
{
    const QString a = AuthSigner::randomNonceB64();
    EXPECT_EQ(a.size(), 24);
    EXPECT_NE(a, AuthSigner::randomNonceB64());
    EXPECT_EQ(AuthSigner::sha256B64(QByteArray()), QStringLiteral("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
}

TEST(AuthSigner, OneTimePrekeyDigestIgnoresOrderAndChecksIds)
{
    const Json shuffled = Json::parse(R"([{"prekey_id":7,"prekey_pub_b64":"c2V2ZW4="},
        {"prekey_id":3,"prekey_pub_b64":"dGhyZWU="},{"prekey_id":5}])");
    const Json sorted = Json::parse(R"([{"prekey_id":3,"prekey_pub_b64":"dGhyZWU="},{"prekey_id":5},
        {"prekey_id":7,"prekey_pub_b64":"c2V2ZW4="}])");
    const Json before = shuffled;
    EXPECT_EQ(AuthSigner::keysPublishMessageOtkHashB64(shuffled), AuthSigner::keysPublishMessageOtkHashB64(sorted));
    EXPECT_EQ(shuffled, before);

    QByteArray expected;
    for (auto [id, pub] : {std::pair<char, const char*>{3, "dGhyZWU="}, {5, ""}, {7, "c2V2ZW4="}}) {
        expected.append(QByteArray(7, '\0')).append(id).append(pub).append('\n');
    }
    EXPECT_EQ(AuthSigner::keysPublishMessageOtkHashB64(sorted), AuthSigner::sha256B64(expected));
    EXPECT_EQ(AuthSigner::keysPublishMessageOtkHashB64(Json::array()), AuthSigner::sha256B64(QByteArray()));
    EXPECT_THROW(
        AuthSigner::keysPublishMessageOtkHashB64(Json::parse(R"([{"prekey_id":"3"}])")), std::invalid_argument);
}

TEST(AuthSigner, RelayHttpTexts)
{
    const std::vector<std::pair<QByteArray, const char*>> cases{
        {AuthSigner::relayHttpSendMessage("a", "b", "m=1", "Y3Q=", 60, "", 5, "n"),
            "QUORVELL-RELAY-HTTP-SEND-V1\nfrom_device_id=a\nto_device_id=b\nmsg_id=m=1\nciphertext_b64=Y3Q=\n"
            "ttl_seconds=60\ntransport_meta_json=\nts_ms=5\nnonce_b64=n\n"},
        {AuthSigner::relayHttpAckMessage("a", 7, -5, "n"),
            "QUORVELL-RELAY-HTTP-ACK-V1\ndevice_id=a\nseq=7\nts_ms=-5\nnonce_b64=n\n"},
        {AuthSigner::relayHttpPendingMessage("a", 10, 500, 5, "n"),
            "QUORVELL-RELAY-HTTP-PENDING-V1\ndevice_id=a\nfrom_seq=10\nlimit=500\nts_ms=5\nnonce_b64=n\n"},
        {AuthSigner::relayHttpPendingCheckMessage("a", "b", {"m1", "m2"}, 5, "n"),
            "QUORVELL-RELAY-HTTP-PENDING-CHECK-V1\ndevice_id=a\nto_device_id=b\nmsg_ids=m1,m2\nts_ms=5\nnonce_b64=n\n"},
        {AuthSigner::relayHttpCancelScheduledMessage("a", "b", "m", 5, "n"),
            "QUORVELL-RELAY-HTTP-CANCEL-SCHEDULED-V1\ndevice_id=a\nto_device_id=b\nmsg_id=m\nts_ms=5\nnonce_b64=n\n"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(text, QByteArray(expected));
    }
}
