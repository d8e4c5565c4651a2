#include "crypto/crypto_errors.h"
#include "ratchet/handshake_signature.h"
#include "ratchet/session_v1.h"
#include "ratchet/wire_v3.h"
#include "ratchet_test_util.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::bytesOf;
using test::hx;
using test::key32;

QString b64q(QByteArrayView b)
{
    return QString::fromLatin1(b64Encode(b));
}

// The initiator's first message, byte for byte as an independent
// implementation computed it, and the responder opening it.
TEST(PrekeyHandshake, FirstFrameMatchesKnownAnswerAndOpens)
{
    const Json& v = test::knownAnswers()["handshake_first_frame"];
    const auto spk = test::pairFromSeed(hx(v["spk_seed"]));
    const auto otk = test::pairFromSeed(hx(v["otk_seed"]));
    crypto::Ed25519KeyPair identity;
    identity.seed = key32(hx(v["identity_seed"]));
    identity.publicKey = crypto::ed25519PublicFromSeed(identity.seed);
    const QString alice = QString::fromStdString(v["initiator_device_id"].get<std::string>());
    const QString bob = QString::fromStdString(v["responder_device_id"].get<std::string>());
    const int64_t spkId = v["spk_id"].get<int64_t>();
    const int64_t otkId = v["otk_id"].get<int64_t>();

    test::ScriptedRandom random;
    random.push(hx(v["eph_seed"]));
    random.push(hx(v["nonce"]));
    PrekeyHandshakeV1 handshake(random.fn());
    auto init = handshake.initiatorCreate(bob, otkId, b64q(otk.publicKey), spkId, b64q(spk.publicKey), alice);
    EXPECT_EQ(bytesOf(init.session.rootKey).toHex(), hx(v["root_key"]).toHex());
    EXPECT_EQ(bytesOf(init.session.sendChainKey).toHex(), hx(v["ck0"]).toHex());
    EXPECT_EQ(bytesOf(init.session.recvChainKey).toHex(), hx(v["ck1"]).toHex());

    const QByteArray sigMessage = HandshakeSignature::message(
        init.header.otkId, bob, spk.publicKey, alice, init.ephKeyPair.publicKey, init.header.spkId);
    EXPECT_EQ(sigMessage.toHex(), hx(v["signature_message"]).toHex());
    const QString sig = HandshakeSignature::sign(identity, sigMessage);
    EXPECT_EQ(sig.toStdString(), v["hs_sig_b64"].get<std::string>());

    DoubleRatchetV3 engine(200, std::nullopt, random.fn());
    auto state = engine.initInitiator(init.ephKeyPair, bob, spk.publicKey, init.session.rootKey);
    EXPECT_EQ(bytesOf(state.rootKey).toHex(), hx(v["dr_root_key"]).toHex());
    Json header = init.header.toJson();
    header["hs_sig_b64"] = sig.toStdString();
    header["dh_pub_b64"] = b64q(state.dhSelfPub).toStdString();
    header["pn"] = state.pn;
    header["n"] = state.ns;
    header["se"] = v["session_epoch"].get<int64_t>();
    const QByteArray headerBytes = RatchetWireV3::headerBytes(header);
    EXPECT_EQ(headerBytes.toStdString(), v["header_json"].get<std::string>());
    auto sealed = engine.encrypt(headerBytes, QByteArray::fromStdString(v["plaintext"].get<std::string>()), state);
    const QByteArray wire = RatchetWireV3::encodePrekey(header, sealed.ciphertext);
    EXPECT_EQ(wire.toHex(), hx(v["wire"]).toHex());

    // Responder side, from the bytes alone.
    auto decoded = RatchetWireV3::tryDecode(hx(v["wire"]));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, RatchetWireKindV3::prekey);
    const auto ph = PrekeyHeaderV1::fromJson(decoded->header);
    EXPECT_EQ(ph.otkId, otkId);
    auto session = PrekeyHandshakeV1().responderAccept(ph, alice, &otk, spk);
    EXPECT_TRUE(session.rootKey == init.session.rootKey);
    EXPECT_TRUE(session.recvChainKey == init.session.sendChainKey);
    EXPECT_TRUE(session.sendChainKey == init.session.recvChainKey);
    const QByteArray responderMsg = HandshakeSignature::message(
        ph.otkId, bob, spk.publicKey, ph.senderDeviceId, *b64Decode(ph.senderEphPubB64.toLatin1()), ph.spkId);
    EXPECT_TRUE(HandshakeSignature::verify(QString::fromStdString(v["identity_pub_b64"].get<std::string>()),
        responderMsg, QString::fromStdString(decoded->header["hs_sig_b64"].get<std::string>())));

    DoubleRatchetV3 rx;
    auto bobState
        = rx.initResponder(*b64Decode(decoded->header["dh_pub_b64"].get<std::string>()), alice, spk, session.rootKey);
    auto opened = rx.decrypt(decoded->headerBytes, decoded->body,
        QString::fromStdString(decoded->header["dh_pub_b64"].get<std::string>()), decoded->header["n"].get<int64_t>(),
        decoded->header["pn"].get<int64_t>(), nullptr, bobState);
    EXPECT_EQ(opened.plaintext.toStdString(), v["plaintext"].get<std::string>());
}

TEST(PrekeyHandshake, OneTimePrekeyCountsOnlyWithIdAndKey)
{
    const Json& v = test::knownAnswers()["handshake_first_frame"];
    const auto spk = test::pairFromSeed(hx(v["spk_seed"]));
    const auto otk = test::pairFromSeed(hx(v["otk_seed"]));
    struct Case {
        std::optional<int64_t> id;
        std::optional<QString> key;
    };
    for (const Case& c : {Case{std::nullopt, b64q(otk.publicKey)}, Case{42, std::nullopt}}) {
        test::ScriptedRandom random;
        random.push(hx(v["eph_seed"]));
        auto init = PrekeyHandshakeV1(random.fn())
                        .initiatorCreate("dev-bob", c.id, c.key, 7, b64q(spk.publicKey), "dev-alice");
        EXPECT_EQ(bytesOf(init.session.rootKey).toHex(), hx(v["root_key_without_otk"]).toHex());
        EXPECT_FALSE(init.header.otkId);
        EXPECT_EQ(dumpJson(init.header.toJson()),
            "{\"sender_device_id\":\"dev-alice\",\"sender_eph_pub_b64\":\"" + init.header.senderEphPubB64.toStdString()
                + "\",\"spk_id\":7}");
        // Responder needs no one-time prekey for it.
        auto session = PrekeyHandshakeV1().responderAccept(init.header, "dev-alice", nullptr, spk);
        EXPECT_TRUE(session.rootKey == init.session.rootKey);
    }
    // Without-otk signature message: presence byte 0 and id 0; ids trimmed.
    const QByteArray msg = HandshakeSignature::message(
        std::nullopt, " dev-bob ", spk.publicKey, "dev-alice\n", test::pairFromSeed(hx(v["eph_seed"])).publicKey, 7);
    EXPECT_EQ(msg.toHex(), hx(v["signature_message_without_otk"]).toHex());
}

TEST(PrekeyHandshake, ResponderFailures)
{
    const auto spk = crypto::x25519Generate();
    const auto otk = crypto::x25519Generate();
    auto init = PrekeyHandshakeV1().initiatorCreate("bob", 5, b64q(otk.publicKey), 1, b64q(spk.publicKey), "alice");
    try {
        PrekeyHandshakeV1().responderAccept(init.header, "mallory", &otk, spk);
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: header sender_device_id mismatch");
    }
    try {
        PrekeyHandshakeV1().responderAccept(init.header, "alice", nullptr, spk);
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: missing one-time prekey 5 required by initiator handshake");
    }
    // A wrong signed prekey yields a different root: the first message will
    // not open.
    auto wrong = PrekeyHandshakeV1().responderAccept(init.header, "alice", &otk, crypto::x25519Generate());
    EXPECT_FALSE(wrong.rootKey == init.session.rootKey);
    // Low-order ephemeral keys are refused rather than agreeing on zeros.
    PrekeyHeaderV1 lowOrder = init.header;
    lowOrder.senderEphPubB64 = b64q(QByteArray(32, '\0'));
    EXPECT_THROW(PrekeyHandshakeV1().responderAccept(lowOrder, "alice", &otk, spk), crypto::ArgumentError);
    PrekeyHeaderV1 notB64 = init.header;
    notB64.senderEphPubB64 = "***";
    EXPECT_THROW(PrekeyHandshakeV1().responderAccept(notB64, "alice", &otk, spk), crypto::FormatError);
}

TEST(PrekeyHeader, ReadingRules)
{
    auto h = PrekeyHeaderV1::fromJson(*parseJson(
        std::string_view(R"({"sender_device_id":"d","sender_eph_pub_b64":"AA==","spk_id":7.0,"otk_id":3.9})")));
    EXPECT_EQ(h.spkId, 7);
    EXPECT_EQ(h.otkId, 3);
    for (const char* bad : {R"({"sender_eph_pub_b64":"AA==","spk_id":1})",
             R"({"sender_device_id":5,"sender_eph_pub_b64":"AA==","spk_id":1})",
             R"({"sender_device_id":"d","spk_id":1})", R"({"sender_device_id":"d","sender_eph_pub_b64":"AA=="})",
             R"({"sender_device_id":"d","sender_eph_pub_b64":"AA==","spk_id":"1"})", R"([])"}) {
        EXPECT_THROW(PrekeyHeaderV1::fromJson(*parseJson(std::string_view(bad))), crypto::FormatError) << bad;
    }
}

TEST(SessionStateV1, JsonRoundTrip)
{
    const auto spk = crypto::x25519Generate();
    auto init = PrekeyHandshakeV1().initiatorCreate("bob", std::nullopt, std::nullopt, 1, b64q(spk.publicKey), "a");
    Json j = init.session.toJson();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string>{
            "peer_device_id", "root_key_b64", "send_chain_key_b64", "recv_chain_key_b64", "send_count", "recv_count"}));
    auto back = SessionStateV1::fromJson(j);
    EXPECT_TRUE(back.rootKey == init.session.rootKey);
    EXPECT_TRUE(back.sendChainKey == init.session.sendChainKey);
    EXPECT_EQ(back.peerDeviceId, "bob");
    j["root_key_b64"] = "AAAA";
    EXPECT_THROW(SessionStateV1::fromJson(j), crypto::FormatError);
}

TEST(HandshakeSignature, VerifyNeverThrowsAndBindsEveryField)
{
    const auto identity = crypto::ed25519Generate();
    const QString pub = b64q(identity.publicKey);
    const QByteArray eph(32, '\x11'), spk(32, '\x22');
    const QByteArray msg = HandshakeSignature::message(9, "bob", spk, "alice", eph, 7);
    const QString sig = HandshakeSignature::sign(identity, msg);
    EXPECT_TRUE(HandshakeSignature::verify(pub, msg, sig));
    EXPECT_TRUE(HandshakeSignature::verify(" " + pub + "\n", msg, " " + sig + " "));

    // Changing any bound value changes the message.
    for (const QByteArray& other : {HandshakeSignature::message(std::nullopt, "bob", spk, "alice", eph, 7),
             HandshakeSignature::message(9, "bob", QByteArray(32, '\x23'), "alice", eph, 7),
             HandshakeSignature::message(9, "bob", spk, "alice", eph, 8),
             HandshakeSignature::message(9, "alice", spk, "bob", eph, 7)}) {
        EXPECT_FALSE(HandshakeSignature::verify(pub, other, sig));
    }
    const QByteArray rawSig = *b64Decode(sig.toLatin1());
    EXPECT_FALSE(HandshakeSignature::verify(pub, msg, b64q(rawSig.left(63))));
    EXPECT_FALSE(HandshakeSignature::verify(pub, msg, b64q(rawSig + "x")));
    EXPECT_FALSE(HandshakeSignature::verify(b64q(identity.publicKey.left(31)), msg, sig));
    EXPECT_FALSE(HandshakeSignature::verify("not base64!", msg, sig));
    EXPECT_FALSE(HandshakeSignature::verify(pub, msg, "%%%"));

    try {
        HandshakeSignature::message(1, QString(65536, 'x'), spk, "alice", eph, 7);
        FAIL();
    } catch (const crypto::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "handshake signature field too long");
    }
}

} // namespace
} // namespace quorvell
