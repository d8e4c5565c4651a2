#include "crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace quorvell::crypto {

namespace {

const unsigned char* u8(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char*>(v.data());
}

unsigned char* u8(QByteArray& b)
{
    return reinterpret_cast<unsigned char*>(b.data());
}

size_t sz(QByteArrayView v)
{
    return static_cast<size_t>(v.size());
}

// OpenSSL wants a non-null pointer even for zero-length input.
const unsigned char* u8OrEmpty(QByteArrayView v)
{
    static const unsigned char kEmpty[1] = {0};
    return v.isEmpty() ? kEmpty : u8(v);
}

QByteArray digest(const EVP_MD* md, QByteArrayView data)
{
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(u8OrEmpty(data), sz(data), u8(out), &len, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    out.resize(static_cast<qsizetype>(len));
    return out;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool fitsInt(QByteArrayView v)
{
    return v.size() <= std::numeric_limits<int>::max();
}

} // namespace

void ensureInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium could not be initialised");
        }
    });
}

QByteArray randomBytes(size_t n)
{
    ensureInitialized();
    QByteArray out(static_cast<qsizetype>(n), Qt::Uninitialized);
    if (n > 0) {
        randombytes_buf(out.data(), n);
    }
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    return digest(EVP_sha256(), data);
}

struct Sha256Stream::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream()
    : _impl(std::make_unique<Impl>())
{
    if (_impl->ctx == nullptr || EVP_DigestInit_ex(_impl->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::addData(QByteArrayView data)
{
    if (EVP_DigestUpdate(_impl->ctx, u8OrEmpty(data), sz(data)) != 1) {
        throw std::runtime_error("digest failed");
    }
}

QByteArray Sha256Stream::result()
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(_impl->ctx, u8(out), &len) != 1) {
        throw std::runtime_error("digest failed");
    }
    out.resize(static_cast<qsizetype>(len));
    return out;
}

QByteArray sha1(QByteArrayView data)
{
    return digest(EVP_sha1(), data);
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data)
{
    ensureInitialized();
    QByteArray out(32, Qt::Uninitialized);
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, u8OrEmpty(key), sz(key));
    crypto_auth_hmacsha256_update(&st, u8OrEmpty(data), sz(data));
    crypto_auth_hmacsha256_final(&st, u8(out));
    sodium_memzero(&st, sizeof st);
    return out;
}

namespace {

// RFC 5869 over HMAC-SHA256. The HMAC runs on libsodium's state, on the
// stack: no algorithm look-up and no allocation per call, which matters on
// the ratchet's path (two derivations per message on each side).
void hkdfInto(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, unsigned char* out, size_t length)
{
    if (length > 255 * 32) {
        throw std::invalid_argument("HKDF output too long");
    }
    ensureInitialized();
    // An empty salt is HashLen zero bytes (RFC 5869 section 2.2).
    static const unsigned char kZeroSalt[32] = {};
    unsigned char prk[32];
    crypto_auth_hmacsha256_state st;
    if (salt.isEmpty()) {
        crypto_auth_hmacsha256_init(&st, kZeroSalt, sizeof kZeroSalt);
    } else {
        crypto_auth_hmacsha256_init(&st, u8(salt), sz(salt));
    }
    crypto_auth_hmacsha256_update(&st, u8OrEmpty(ikm), sz(ikm));
    crypto_auth_hmacsha256_final(&st, prk);
    unsigned char block[32];
    size_t done = 0;
    for (unsigned char counter = 1; done < length; ++counter) {
        crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
        if (counter > 1) {
            crypto_auth_hmacsha256_update(&st, block, sizeof block);
        }
        crypto_auth_hmacsha256_update(&st, u8OrEmpty(info), sz(info));
        crypto_auth_hmacsha256_update(&st, &counter, 1);
        crypto_auth_hmacsha256_final(&st, block);
        const size_t take = std::min(sizeof block, length - done);
        std::memcpy(out + done, block, take);
        done += take;
    }
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&st, sizeof st);
}

} // namespace

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, size_t length)
{
    if (length == 0) {
        return {};
    }
    if (length > 255 * 32) {
        throw std::invalid_argument("HKDF output too long");
    }
    QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
    hkdfInto(ikm, salt, info, u8(out), length);
    return out;
}

SecretBytes<32> hkdfSha256Key(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info)
{
    SecretBytes<32> out;
    hkdfInto(ikm, salt, info, out.data(), 32);
    return out;
}

QByteArray pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, uint32_t iterations, size_t length)
{
    if (iterations == 0 || iterations > static_cast<uint32_t>(std::numeric_limits<int>::max())
        || length > static_cast<size_t>(std::numeric_limits<int>::max()) || !fitsInt(password) || !fitsInt(salt)) {
        throw std::invalid_argument("PBKDF2 parameters out of range");
    }
    QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (length == 0) {
        return out;
    }
    if (PKCS5_PBKDF2_HMAC(password.isEmpty() ? "" : password.data(), static_cast<int>(password.size()), u8OrEmpty(salt),
            static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
            u8(out))
        != 1) {
        secureWipe(out);
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

X25519KeyPair x25519Generate()
{
    ensureInitialized();
    X25519KeyPair kp;
    randombytes_buf(kp.privateKey.data(), 32);
    kp.publicKey = x25519PublicFromPrivate(kp.privateKey);
    return kp;
}

QByteArray x25519PublicFromPrivate(const SecretBytes<32>& privateKey)
{
    ensureInitialized();
    QByteArray pub(32, Qt::Uninitialized);
    if (crypto_scalarmult_base(u8(pub), privateKey.data()) != 0) {
        throw std::runtime_error("X25519 public key derivation failed");
    }
    return pub;
}

std::optional<SecretBytes<32>> x25519(const SecretBytes<32>& privateKey, QByteArrayView peerPublicKey)
{
    ensureInitialized();
    if (peerPublicKey.size() != 32) {
        return std::nullopt;
    }
    SecretBytes<32> shared;
    // libsodium answers -1 when the result is all zero (a low-order point);
    // check the output as well so the rule doesn't depend on the build.
    if (crypto_scalarmult(shared.data(), privateKey.data(), u8(peerPublicKey)) != 0
        || sodium_is_zero(shared.data(), 32)) {
        return std::nullopt;
    }
    return shared;
}

Ed25519KeyPair Ed25519KeyPair::clone() const
{
    Ed25519KeyPair kp;
    kp.seed = SecretBytes<32>::fromBytes(seed.data());
    kp.publicKey = publicKey;
    kp.expandedSecret = SecretBytes<64>::fromBytes(expandedSecret.data());
    return kp;
}

Ed25519KeyPair ed25519FromSeed(const SecretBytes<32>& seed)
{
    ensureInitialized();
    Ed25519KeyPair kp;
    kp.seed = SecretBytes<32>::fromBytes(seed.data());
    kp.publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    if (crypto_sign_seed_keypair(u8(kp.publicKey), kp.expandedSecret.data(), seed.data()) != 0) {
        throw std::runtime_error("Ed25519 key derivation failed");
    }
    return kp;
}

Ed25519KeyPair ed25519Generate()
{
    ensureInitialized();
    SecretBytes<32> seed;
    randombytes_buf(seed.data(), 32);
    return ed25519FromSeed(seed);
}

QByteArray ed25519PublicFromSeed(const SecretBytes<32>& seed)
{
    ensureInitialized();
    QByteArray pub(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    SecretBytes<crypto_sign_SECRETKEYBYTES> sk;
    if (crypto_sign_seed_keypair(u8(pub), sk.data(), seed.data()) != 0) {
        throw std::runtime_error("Ed25519 key derivation failed");
    }
    return pub;
}

QByteArray ed25519Sign(const SecretBytes<32>& seed, QByteArrayView message)
{
    ensureInitialized();
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    SecretBytes<crypto_sign_SECRETKEYBYTES> sk;
    if (crypto_sign_seed_keypair(pub, sk.data(), seed.data()) != 0) {
        throw std::runtime_error("Ed25519 key derivation failed");
    }
    QByteArray sig(crypto_sign_BYTES, Qt::Uninitialized);
    if (crypto_sign_detached(u8(sig), nullptr, u8OrEmpty(message), sz(message), sk.data()) != 0) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return sig;
}

QByteArray ed25519Sign(const Ed25519KeyPair& pair, QByteArrayView message)
{
    static_assert(crypto_sign_SECRETKEYBYTES == 64);
    // Use the expanded secret only when it belongs to this pair (its second
    // half is the public key); a pair built by hand is derived here.
    if (pair.publicKey.size() != crypto_sign_PUBLICKEYBYTES
        || std::memcmp(pair.expandedSecret.data() + 32, pair.publicKey.constData(), 32) != 0
        || std::memcmp(pair.expandedSecret.data(), pair.seed.data(), 32) != 0) {
        return ed25519Sign(pair.seed, message);
    }
    ensureInitialized();
    QByteArray sig(crypto_sign_BYTES, Qt::Uninitialized);
    if (crypto_sign_detached(u8(sig), nullptr, u8OrEmpty(message), sz(message), pair.expandedSecret.data()) != 0) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return sig;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    ensureInitialized();
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(u8(signature), u8OrEmpty(message), sz(message), u8(publicKey)) == 0;
}

QByteArray xchachaEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad)
{
    ensureInitialized();
    if (key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes) {
        throw std::invalid_argument("XChaCha20-Poly1305 needs a 32-byte key and a 24-byte nonce");
    }
    QByteArray out(plaintext.size() + static_cast<qsizetype>(kAeadTagBytes), Qt::Uninitialized);
    unsigned long long outLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(u8(out), &outLen, u8OrEmpty(plaintext), sz(plaintext),
        aad.isEmpty() ? nullptr : u8(aad), sz(aad), nullptr, u8(nonce), u8(key));
    out.resize(static_cast<qsizetype>(outLen));
    return out;
}

QByteArray xchachaSealWithNonce(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad)
{
    ensureInitialized();
    if (key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes) {
        throw std::invalid_argument("XChaCha20-Poly1305 needs a 32-byte key and a 24-byte nonce");
    }
    const qsizetype n = static_cast<qsizetype>(kXChaChaNonceBytes);
    QByteArray out(n + plaintext.size() + static_cast<qsizetype>(kAeadTagBytes), Qt::Uninitialized);
    std::memcpy(out.data(), nonce.data(), kXChaChaNonceBytes);
    unsigned long long outLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()) + n, &outLen,
        u8OrEmpty(plaintext), sz(plaintext), aad.isEmpty() ? nullptr : u8(aad), sz(aad), nullptr, u8(nonce), u8(key));
    out.resize(n + static_cast<qsizetype>(outLen));
    return out;
}

std::optional<QByteArray> xchachaDecrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag, QByteArrayView aad)
{
    ensureInitialized();
    if (key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes
        || ciphertextAndTag.size() < static_cast<qsizetype>(kAeadTagBytes)) {
        return std::nullopt;
    }
    QByteArray out(ciphertextAndTag.size() - static_cast<qsizetype>(kAeadTagBytes), Qt::Uninitialized);
    unsigned long long outLen = 0;
    unsigned char dummy[1];
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.isEmpty() ? dummy : u8(out), &outLen, nullptr,
            u8(ciphertextAndTag), sz(ciphertextAndTag), aad.isEmpty() ? nullptr : u8(aad), sz(aad), u8(nonce), u8(key))
        != 0) {
        return std::nullopt;
    }
    out.resize(static_cast<qsizetype>(outLen));
    return out;
}

QByteArray aesGcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad)
{
    if (key.size() != 32 || nonce.size() != kAesGcmNonceBytes) {
        throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    }
    if (!fitsInt(plaintext) || !fitsInt(aad)) {
        throw std::invalid_argument("AES-256-GCM input too large");
    }
    CipherCtx c;
    QByteArray out(plaintext.size() + static_cast<qsizetype>(kAeadTagBytes), Qt::Uninitialized);
    int len = 0;
    int total = 0;
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1
        && EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) == 1;
    if (ok && !aad.isEmpty()) {
        ok = EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1;
    }
    if (ok && !plaintext.isEmpty()) {
        ok = EVP_EncryptUpdate(c.ctx, u8(out), &len, u8(plaintext), static_cast<int>(plaintext.size())) == 1;
        total = len;
    }
    if (ok) {
        ok = EVP_EncryptFinal_ex(c.ctx, u8(out) + total, &len) == 1;
        total += len;
    }
    if (ok) {
        ok = EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, u8(out) + total) == 1;
    }
    if (!ok || total != plaintext.size()) {
        throw std::runtime_error("AES-256-GCM encryption failed");
    }
    return out;
}

std::optional<QByteArray> aesGcmDecrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag, QByteArrayView aad)
{
    if (key.size() != 32 || nonce.size() != kAesGcmNonceBytes
        || ciphertextAndTag.size() < static_cast<qsizetype>(kAeadTagBytes) || !fitsInt(ciphertextAndTag)
        || !fitsInt(aad)) {
        return std::nullopt;
    }
    const qsizetype ctLen = ciphertextAndTag.size() - static_cast<qsizetype>(kAeadTagBytes);
    CipherCtx c;
    QByteArray out(ctLen, Qt::Uninitialized);
    unsigned char tag[16];
    std::memcpy(tag, ciphertextAndTag.data() + ctLen, 16);
    int len = 0;
    int total = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1
        && EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) == 1;
    if (ok && !aad.isEmpty()) {
        ok = EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1;
    }
    if (ok && ctLen > 0) {
        ok = EVP_DecryptUpdate(c.ctx, u8(out), &len, u8(ciphertextAndTag), static_cast<int>(ctLen)) == 1;
        total = len;
    }
    if (ok) {
        ok = EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    }
    if (ok) {
        unsigned char finalBuf[16];
        ok = EVP_DecryptFinal_ex(c.ctx, finalBuf, &len) == 1 && len == 0;
    }
    if (!ok || total != ctLen) {
        secureWipe(out);
        return std::nullopt;
    }
    return out;
}

bool equalConstantTime(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size()) {
        return false;
    }
    if (a.isEmpty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), sz(a)) == 0;
}

} // namespace quorvell::crypto
