// Content encryption at rest and the support seal.

#include "crypto/content_crypto_provider.h"
#include "crypto/crypto_errors.h"
#include "crypto/support_seal.h"

#include "crypto/crypto_test_util.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::hx;
using test::key32;

TEST(ContentCryptoProvider, KnownAnswerLayoutAndFailures)
{
    const Json& v = test::knownAnswers()["content_seal"];
    test::ScriptedRandom random;
    random.push(hx(v["nonce"]));
    ContentCryptoProvider fixed(key32(hx(v["key"])), random.fn());
    const QByteArray sealed = fixed.encrypt(QByteArray::fromStdString(v["plaintext"]));
    EXPECT_EQ(sealed.toHex(), hx(v["sealed"]).toHex());

    auto provider = CryptoFactory::fromKey(key32(hx(v["key"])));
    EXPECT_EQ(provider->decrypt(sealed).toStdString(), v["plaintext"].get<std::string>());

    const QByteArray empty = provider->encrypt({});
    EXPECT_EQ(empty.size(), 40);
    EXPECT_TRUE(provider->decrypt(empty).isEmpty());
    EXPECT_NE(provider->encrypt("same"), provider->encrypt("same"));

    for (qsizetype i : {qsizetype(0), qsizetype(23), qsizetype(24), qsizetype(39), qsizetype(40), sealed.size() - 1}) {
        QByteArray bad = sealed;
        bad[i] = static_cast<char>(bad[i] ^ 0x04);
        EXPECT_THROW(provider->decrypt(bad), crypto::AuthenticationError) << i;
    }
    try {
        provider->decrypt(empty.left(39));
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: ciphertext too short");
    }
    EXPECT_THROW(CryptoFactory::fromKey(key32(QByteArray(32, 'k')))->decrypt(empty), crypto::AuthenticationError);
}

TEST(SupportSeal, KnownAnswerAndRoundTrip)
{
    const Json& v = test::knownAnswers()["support_seal"];
    test::ScriptedRandom random;
    random.push(hx(v["eph_seed"]));
    random.push(hx(v["nonce"]));
    const QByteArray recipientSeed = hx(v["recipient_seed"]);
    const QByteArray recipientPub = SupportSeal::publicKeyFromSeed(recipientSeed);
    EXPECT_EQ(recipientPub.toHex(), hx(v["recipient_pub"]).toHex());
    const QString sealed = SupportSeal(random.fn()).seal(QByteArray::fromStdString(v["plaintext"]), recipientPub);
    EXPECT_EQ(sealed.toStdString(), v["sealed_b64"].get<std::string>());
    EXPECT_EQ(SupportSeal::open(recipientSeed, " " + sealed + "\n").toStdString(), v["plaintext"].get<std::string>());

    const SupportSeal seal;
    const QString s1 = seal.seal("same", recipientPub);
    const QString s2 = seal.seal("same", recipientPub);
    const QByteArray b1 = *b64Decode(s1.toLatin1()), b2 = *b64Decode(s2.toLatin1());
    EXPECT_NE(b1.left(32), b2.left(32));
    EXPECT_NE(b1.mid(32, 24), b2.mid(32, 24));
    EXPECT_NE(b1.mid(56), b2.mid(56));

    const QString empty = seal.seal({}, recipientPub);
    EXPECT_EQ(b64Decode(empty.toLatin1())->size(), 72);
    EXPECT_TRUE(SupportSeal::open(recipientSeed, empty).isEmpty());
}

TEST(SupportSeal, Failures)
{
    const QByteArray seed = crypto::randomBytes(32);
    const QByteArray pub = SupportSeal::publicKeyFromSeed(seed);
    const QString sealed = SupportSeal().seal("hi", pub);

    // A short recipient key fails before any random bytes are drawn.
    bool drew = false;
    SupportSeal watched([&drew](size_t n) {
        drew = true;
        return QByteArray(static_cast<qsizetype>(n), '\0');
    });
    try {
        watched.seal("x", pub.left(31));
        FAIL();
    } catch (const crypto::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "support seal: recipient public key must be 32 bytes, got 31");
    }
    EXPECT_FALSE(drew);

    struct Case {
        QByteArray seed;
        QString text;
        const char* error;
    };
    const QByteArray raw = *b64Decode(sealed.toLatin1());
    QByteArray tampered = raw;
    tampered[60] = static_cast<char>(tampered[60] ^ 1);
    const std::vector<Case> cases = {
        {seed.left(31), sealed, "support seal: recipient private seed must be 32 bytes, got 31"},
        {seed, "not base64 !", "FormatError: support seal: not valid base64"},
        {seed, QString::fromLatin1(b64Encode(raw.left(71))), "FormatError: support seal: wire too short"},
        {crypto::randomBytes(32), sealed, "AuthenticationError"},
        {seed, QString::fromLatin1(b64Encode(tampered)), "AuthenticationError"},
    };
    for (const auto& c : cases) {
        try {
            SupportSeal::open(c.seed, c.text);
            ADD_FAILURE() << "opened: " << c.error;
        } catch (const std::exception& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
    try {
        SupportSeal::publicKeyFromSeed(QByteArray(33, 'x'));
        FAIL();
    } catch (const crypto::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "support seal: private seed must be 32 bytes, got 33");
    }
}

} // namespace
} // namespace quorvell
