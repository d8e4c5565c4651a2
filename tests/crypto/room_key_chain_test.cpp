#include "crypto/room_key_chain.h"

#include "crypto/crypto_test_util.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::hx;
using test::key32;

TEST(RoomKeyChain, KnownAnswersForStepSealAndSignature)
{
    const Json& v = test::knownAnswers()["room_chain"];
    const QString room = QString::fromStdString(v["room_id"].get<std::string>());
    const QString device = QString::fromStdString(v["sender_device_id"].get<std::string>());
    const auto ck = key32(hx(v["chain_key"]));

    auto s = RoomKeyChain::step(ck, room);
    EXPECT_EQ(s.messageKey.toByteArray().toHex(), hx(v["message_key"]).toHex());
    EXPECT_EQ(s.nextChainKey.toByteArray().toHex(), hx(v["next_chain_key"]).toHex());

    const QByteArray aad = RoomKeyChain::aad(v["counter"].get<int64_t>(), v["epoch"].get<int64_t>(), room, device);
    EXPECT_EQ(aad.toStdString(), v["aad"].get<std::string>());

    test::ScriptedRandom random;
    random.push(*b64Decode(v["nonce_b64"].get<std::string>()));
    auto sealed = RoomKeyChain(random.fn()).encrypt(aad, s.messageKey, QByteArray::fromStdString(v["plaintext"]));
    EXPECT_EQ(sealed.ciphertextB64.toStdString(), v["ciphertext_b64"].get<std::string>());
    EXPECT_EQ(sealed.nonceB64.toStdString(), v["nonce_b64"].get<std::string>());
    auto opened = RoomKeyChain::decrypt(aad, sealed.ciphertextB64, s.messageKey, sealed.nonceB64);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toStdString(), v["plaintext"].get<std::string>());

    const auto seed = key32(hx(v["signing_seed"]));
    const QByteArray ct = *b64Decode(sealed.ciphertextB64.toLatin1());
    const QByteArray nonce = *b64Decode(sealed.nonceB64.toLatin1());
    EXPECT_EQ(RoomMessageSignature::publicKeyForSeed(seed).toHex(), hx(v["signing_pub"]).toHex());
    EXPECT_EQ(RoomMessageSignature::signedBytes(aad, ct, nonce).toHex(), hx(v["signed_bytes"]).toHex());
    const QByteArray sig = RoomMessageSignature::sign(aad, ct, nonce, seed);
    EXPECT_EQ(sig.toHex(), hx(v["signature"]).toHex());
    EXPECT_TRUE(RoomMessageSignature::verify(aad, ct, nonce, hx(v["signing_pub"]), sig));
    // Signed for counter 5, it does not hold for counter 6.
    EXPECT_FALSE(
        RoomMessageSignature::verify(RoomKeyChain::aad(6, 2, room, device), ct, nonce, hx(v["signing_pub"]), sig));
    EXPECT_FALSE(RoomMessageSignature::verify(aad, ct, nonce, hx(v["signing_pub"]).left(31), sig));
    EXPECT_FALSE(RoomMessageSignature::verify(aad, ct, nonce, hx(v["signing_pub"]), sig.left(63)));
}

TEST(RoomKeyChain, AdvanceBounds)
{
    const auto ck = RoomKeyChain().randomKey();
    const QString room = "r1";
    struct Case {
        int64_t from;
        int64_t to;
        std::optional<size_t> skipped;
    };
    for (const Case& c : {Case{3, 3, 0}, Case{0, 200, 200}, Case{0, 201, std::nullopt}, Case{5, 4, std::nullopt},
             Case{-1, INT64_MAX, std::nullopt}}) {
        auto r = RoomKeyChain::advanceTo(ck, c.from, room, c.to);
        ASSERT_EQ(r.has_value(), c.skipped.has_value()) << c.from << "->" << c.to;
        if (r) {
            EXPECT_EQ(r->skipped.size(), *c.skipped);
        }
    }
    // Advancing by steps equals advancing at once; skipped keys are the
    // message keys of the positions passed over.
    auto far = RoomKeyChain::advanceTo(ck, 10, room, 13);
    ASSERT_TRUE(far);
    auto p10 = RoomKeyChain::step(ck, room);
    auto p11 = RoomKeyChain::step(p10.nextChainKey, room);
    auto p12 = RoomKeyChain::step(p11.nextChainKey, room);
    auto p13 = RoomKeyChain::step(p12.nextChainKey, room);
    EXPECT_TRUE(far->skipped.at(10) == p10.messageKey);
    EXPECT_TRUE(far->skipped.at(12) == p12.messageKey);
    EXPECT_TRUE(far->messageKey == p13.messageKey);
    EXPECT_TRUE(far->nextChainKey == p13.nextChainKey);
    // The room id is the salt.
    EXPECT_FALSE(RoomKeyChain::step(ck, "r2").messageKey == p10.messageKey);
}

TEST(RoomKeyChain, DecryptFailsClosed)
{
    const RoomKeyChain chain;
    const auto mk = chain.randomKey();
    const QByteArray aad = RoomKeyChain::aad(5, 1, "r", "d");
    auto sealed = chain.encrypt(aad, mk, "hello");
    const QByteArray nonce = *b64Decode(sealed.nonceB64.toLatin1());
    EXPECT_TRUE(RoomKeyChain::decrypt(aad, sealed.ciphertextB64, mk, sealed.nonceB64));
    EXPECT_FALSE(RoomKeyChain::decrypt(RoomKeyChain::aad(6, 1, "r", "d"), sealed.ciphertextB64, mk, sealed.nonceB64));
    EXPECT_FALSE(RoomKeyChain::decrypt(aad, sealed.ciphertextB64, mk, b64Encode(nonce.left(23))));
    EXPECT_FALSE(RoomKeyChain::decrypt(aad, b64Encode(QByteArray(15, 'x')), mk, sealed.nonceB64));
    EXPECT_FALSE(RoomKeyChain::decrypt(aad, "@@@", mk, sealed.nonceB64));
    EXPECT_FALSE(RoomKeyChain::decrypt(aad, sealed.ciphertextB64, chain.randomKey(), sealed.nonceB64));
    // An empty plaintext is a bare tag and opens.
    auto empty = chain.encrypt(aad, mk, {});
    auto opened = RoomKeyChain::decrypt(aad, empty.ciphertextB64, mk, empty.nonceB64);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->isEmpty());
}

TEST(RoomSlots, TextFormsHideKeys)
{
    RoomSendSlot send;
    send.roomId = "r1";
    send.senderDeviceId = "d1";
    send.epoch = 2;
    send.counter = 5;
    EXPECT_EQ(send.toString(), "RoomSendSlot(r1, epoch=2, counter=5, key=<redacted>)");
    EXPECT_EQ(send.aad(), "r1|d1|2|5");
    RoomRecvSlot recv;
    recv.roomId = "r1";
    recv.from = "d1";
    recv.epoch = 2;
    recv.counter = 5;
    EXPECT_EQ(recv.toString(), "RoomRecvSlot(r1, from=d1, epoch=2, counter=5, key=<redacted>)");
    EXPECT_EQ(recv.aad(), send.aad());
}

} // namespace
} // namespace quorvell
