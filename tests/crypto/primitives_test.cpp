#include "crypto/primitives.h"

#include "core/base64.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <QFile>

#include <stdexcept>

namespace quorvell::crypto {
namespace {

const Json& vectors()
{
    static const Json v = [] {
        QFile f(QStringLiteral(QUORVELL_TEST_VECTORS_DIR "/crypto_rfc_vectors.json"));
        if (!f.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("crypto_rfc_vectors.json missing");
        }
        auto parsed = parseJsonObject(f.readAll());
        if (!parsed) {
            throw std::runtime_error("crypto_rfc_vectors.json unreadable");
        }
        return *parsed;
    }();
    return v;
}

QByteArray hx(const Json& j)
{
    const auto s = j.get<std::string>();
    auto b = hexDecode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
    if (!b) {
        throw std::runtime_error("bad hex in vectors: " + s);
    }
    return *b;
}

template <size_t N> SecretBytes<N> secret(const QByteArray& b)
{
    SecretBytes<N> s;
    if (!SecretBytes<N>::fromByteArray(b, s)) {
        throw std::runtime_error("wrong secret size in vectors");
    }
    return s;
}

TEST(CryptoPrimitives, HkdfSha256Rfc5869IncludingEmptySalt)
{
    for (const auto& c : vectors()["hkdf_sha256_rfc5869"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(hkdfSha256(hx(c["ikm"]), hx(c["salt"]), hx(c["info"]), c["length"].get<size_t>()).toHex(),
            hx(c["okm"]).toHex());
    }
    // An empty salt and an explicit 32 zero bytes are the same key.
    const QByteArray ikm(22, '\x0b');
    EXPECT_EQ(hkdfSha256(ikm, {}, "x", 32), hkdfSha256(ikm, QByteArray(32, '\0'), "x", 32));
    EXPECT_THROW(hkdfSha256(ikm, {}, {}, 255 * 32 + 1), std::invalid_argument);
}

TEST(CryptoPrimitives, HmacSha256Rfc4231)
{
    for (const auto& c : vectors()["hmac_sha256_rfc4231"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(hmacSha256(hx(c["key"]), hx(c["data"])).toHex(), hx(c["mac"]).toHex());
    }
}

TEST(CryptoPrimitives, Pbkdf2HmacSha256Rfc7914)
{
    for (const auto& c : vectors()["pbkdf2_hmac_sha256_rfc7914"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(pbkdf2HmacSha256(
                      hx(c["password"]), hx(c["salt"]), c["iterations"].get<uint32_t>(), c["length"].get<size_t>())
                      .toHex(),
            hx(c["dk"]).toHex());
    }
    EXPECT_THROW(pbkdf2HmacSha256("p", "s", 0, 32), std::invalid_argument);
}

TEST(CryptoPrimitives, ShaDigests)
{
    for (const auto& c : vectors()["sha256"]) {
        EXPECT_EQ(sha256(hx(c["data"])).toHex(), hx(c["digest"]).toHex());
        // The same digest given in parts of every split.
        const QByteArray data = hx(c["data"]);
        for (qsizetype cut : {qsizetype(0), data.size() / 2, data.size()}) {
            Sha256Stream stream;
            stream.addData(QByteArrayView(data).first(cut));
            stream.addData(QByteArrayView(data).sliced(cut));
            EXPECT_EQ(stream.result().toHex(), hx(c["digest"]).toHex()) << cut;
        }
    }
    for (const auto& c : vectors()["sha1"]) {
        EXPECT_EQ(sha1(hx(c["data"])).toHex(), hx(c["digest"]).toHex());
    }
}

TEST(CryptoPrimitives, X25519Rfc7748)
{
    for (const auto& c : vectors()["x25519_rfc7748"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto shared = x25519(secret<32>(hx(c["scalar"])), hx(c["u"]));
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->toByteArray().toHex(), hx(c["out"]).toHex());
    }
    const auto& d = vectors()["x25519_rfc7748_dh"];
    const auto alice = secret<32>(hx(d["alice_private"]));
    const auto bob = secret<32>(hx(d["bob_private"]));
    EXPECT_EQ(x25519PublicFromPrivate(alice).toHex(), hx(d["alice_public"]).toHex());
    EXPECT_EQ(x25519PublicFromPrivate(bob).toHex(), hx(d["bob_public"]).toHex());
    auto ab = x25519(alice, hx(d["bob_public"]));
    auto ba = x25519(bob, hx(d["alice_public"]));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->toByteArray().toHex(), hx(d["shared"]).toHex());
    EXPECT_TRUE(*ab == *ba);
}

TEST(CryptoPrimitives, X25519RefusesLowOrderAndMalformedPeers)
{
    const auto kp = x25519Generate();
    for (const auto& p : vectors()["x25519_low_order_points"]) {
        SCOPED_TRACE(p.get<std::string>());
        EXPECT_FALSE(x25519(kp.privateKey, hx(p)).has_value());
    }
    EXPECT_FALSE(x25519(kp.privateKey, QByteArray(31, '\x09')).has_value());
    EXPECT_FALSE(x25519(kp.privateKey, QByteArray(33, '\x09')).has_value());
    // A fresh pair agrees with itself through the public half.
    const auto other = x25519Generate();
    auto s1 = x25519(kp.privateKey, other.publicKey);
    auto s2 = x25519(other.privateKey, kp.publicKey);
    ASSERT_TRUE(s1 && s2);
    EXPECT_TRUE(*s1 == *s2);
}

TEST(CryptoPrimitives, Ed25519Rfc8032)
{
    for (const auto& c : vectors()["ed25519_rfc8032"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto seed = secret<32>(hx(c["seed"]));
        const QByteArray pub = hx(c["public"]);
        const QByteArray msg = hx(c["message"]);
        const QByteArray sig = hx(c["signature"]);
        EXPECT_EQ(ed25519PublicFromSeed(seed).toHex(), pub.toHex());
        EXPECT_EQ(ed25519Sign(seed, msg).toHex(), sig.toHex());
        EXPECT_TRUE(ed25519Verify(pub, msg, sig));
        // The pair keeps its expanded secret and signs the same bytes; a
        // pair built by hand (no expanded secret) is derived on the spot.
        const Ed25519KeyPair pair = ed25519FromSeed(seed);
        EXPECT_EQ(pair.publicKey.toHex(), pub.toHex());
        EXPECT_EQ(ed25519Sign(pair, msg).toHex(), sig.toHex());
        EXPECT_EQ(ed25519Sign(pair.clone(), msg).toHex(), sig.toHex());
        Ed25519KeyPair byHand;
        byHand.seed = SecretBytes<32>::fromBytes(seed.data());
        byHand.publicKey = pub;
        EXPECT_EQ(ed25519Sign(byHand, msg).toHex(), sig.toHex());

        QByteArray badSig = sig;
        badSig[5] = static_cast<char>(badSig[5] ^ 0x01);
        EXPECT_FALSE(ed25519Verify(pub, msg, badSig));
        EXPECT_FALSE(ed25519Verify(pub, msg + "x", sig));
        EXPECT_FALSE(ed25519Verify(pub.left(31), msg, sig));
        EXPECT_FALSE(ed25519Verify(pub, msg, sig.left(63)));
    }
}

TEST(CryptoPrimitives, XChaCha20Poly1305IrtfDraftVector)
{
    const auto& v = vectors()["xchacha20poly1305_draft_irtf_cfrg_xchacha_a31"];
    const QByteArray key = hx(v["key"]), nonce = hx(v["nonce"]), aad = hx(v["aad"]), pt = hx(v["plaintext"]);
    const QByteArray sealed = hx(v["ciphertext"]) + hx(v["tag"]);
    EXPECT_EQ(xchachaEncrypt(key, nonce, pt, aad).toHex(), sealed.toHex());
    auto opened = xchachaDecrypt(key, nonce, sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);

    // Any flipped byte of ciphertext, tag, aad or nonce fails closed.
    for (qsizetype i : {qsizetype(0), sealed.size() - 17, sealed.size() - 1}) {
        QByteArray t = sealed;
        t[i] = static_cast<char>(t[i] ^ 0x80);
        EXPECT_FALSE(xchachaDecrypt(key, nonce, t, aad));
    }
    EXPECT_FALSE(xchachaDecrypt(key, nonce, sealed, aad.left(aad.size() - 1)));
    QByteArray n2 = nonce;
    n2[23] = static_cast<char>(n2[23] ^ 1);
    EXPECT_FALSE(xchachaDecrypt(key, n2, sealed, aad));
    EXPECT_FALSE(xchachaDecrypt(key, nonce, sealed.left(15), aad));
    EXPECT_FALSE(xchachaDecrypt(key.left(31), nonce, sealed, aad));
    // Empty plaintext round-trips to a bare tag.
    const QByteArray emptySealed = xchachaEncrypt(key, nonce, {});
    EXPECT_EQ(emptySealed.size(), 16);
    auto emptyOpened = xchachaDecrypt(key, nonce, emptySealed);
    ASSERT_TRUE(emptyOpened);
    EXPECT_TRUE(emptyOpened->isEmpty());
}

TEST(CryptoPrimitives, Aes256GcmNistCases)
{
    for (const auto& c : vectors()["aes256gcm_gcm_spec"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const QByteArray key = hx(c["key"]), nonce = hx(c["nonce"]), aad = hx(c["aad"]), pt = hx(c["plaintext"]);
        const QByteArray sealed = hx(c["ciphertext"]) + hx(c["tag"]);
        EXPECT_EQ(aesGcmEncrypt(key, nonce, pt, aad).toHex(), sealed.toHex());
        auto opened = aesGcmDecrypt(key, nonce, sealed, aad);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, pt);
        QByteArray t = sealed;
        t[t.size() - 1] = static_cast<char>(t[t.size() - 1] ^ 1);
        EXPECT_FALSE(aesGcmDecrypt(key, nonce, t, aad));
        EXPECT_FALSE(aesGcmDecrypt(key, nonce, sealed, aad + "x"));
    }
    EXPECT_FALSE(aesGcmDecrypt(QByteArray(32, 0), QByteArray(12, 0), QByteArray(15, 0)));
    EXPECT_THROW(aesGcmEncrypt(QByteArray(16, 0), QByteArray(12, 0), "x"), std::invalid_argument);
}

TEST(CryptoPrimitives, RandomAndConstantTimeCompare)
{
    const QByteArray a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).isEmpty());
    EXPECT_TRUE(equalConstantTime(a, QByteArray(a)));
    EXPECT_FALSE(equalConstantTime(a, b));
    EXPECT_FALSE(equalConstantTime(a, a.left(31)));
    EXPECT_TRUE(equalConstantTime({}, {}));
}

} // namespace
} // namespace quorvell::crypto
