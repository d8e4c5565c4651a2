#pragma once

// The one facade over the cryptographic libraries: libsodium for X25519,
// Ed25519, XChaCha20-Poly1305, HMAC-SHA256 (and HKDF over it) and
// randomness; OpenSSL 3 for AES-256-GCM, PBKDF2 and the SHA digests. Every
// function fails closed: a failed check answers std::nullopt / false, never
// partial output.

#include "core/secret.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvell::crypto {

constexpr size_t kX25519KeyBytes = 32;
constexpr size_t kEd25519SeedBytes = 32;
constexpr size_t kEd25519PublicKeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;
constexpr size_t kXChaChaKeyBytes = 32;
constexpr size_t kXChaChaNonceBytes = 24;
constexpr size_t kAeadTagBytes = 16;
constexpr size_t kAesGcmNonceBytes = 12;

// Must be called once before any other function (idempotent, thread-safe).
void ensureInitialized();

// Random bytes from the operating system's generator.
QByteArray randomBytes(size_t n);

QByteArray sha256(QByteArrayView data);
// SHA-256 over data given in parts (a large file's output, chunk by chunk).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void addData(QByteArrayView data);
    // The digest of everything added; the stream is spent afterwards.
    QByteArray result();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};
QByteArray sha1(QByteArrayView data);
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
// RFC 5869. An empty salt means HashLen zero bytes, as the RFC says.
QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, size_t length);
// The same with 32 bytes of output written straight into a secret holder.
SecretBytes<32> hkdfSha256Key(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info);
QByteArray pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, uint32_t iterations, size_t length);

struct X25519KeyPair {
    SecretBytes<32> privateKey;
    QByteArray publicKey; // 32 bytes
};
X25519KeyPair x25519Generate();
// Public key of a 32-byte private key (clamped by the function).
QByteArray x25519PublicFromPrivate(const SecretBytes<32>& privateKey);
// Shared secret; std::nullopt for a low-order / invalid public key (all-zero
// output) or a public key that is not 32 bytes.
std::optional<SecretBytes<32>> x25519(const SecretBytes<32>& privateKey, QByteArrayView peerPublicKey);

struct Ed25519KeyPair {
    SecretBytes<32> seed;
    QByteArray publicKey; // 32 bytes
    // The seed followed by the public key, the form the signing routine
    // takes: kept so that each signature does not derive the pair again.
    // All zero in a pair built by hand; signing then derives it.
    SecretBytes<64> expandedSecret;

    Ed25519KeyPair clone() const;
};
Ed25519KeyPair ed25519Generate();
// The key pair of a 32-byte seed, expanded once.
Ed25519KeyPair ed25519FromSeed(const SecretBytes<32>& seed);
// Deterministic key pair from a 32-byte seed.
QByteArray ed25519PublicFromSeed(const SecretBytes<32>& seed);
QByteArray ed25519Sign(const SecretBytes<32>& seed, QByteArrayView message);
// The same with the pair's expanded secret (no derivation per signature).
QByteArray ed25519Sign(const Ed25519KeyPair& pair, QByteArrayView message);
// False for a wrong-size key or signature as well as a bad signature.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// XChaCha20-Poly1305 (IETF). Output / input is ciphertext followed by the tag.
QByteArray xchachaEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
// nonce + ciphertext + tag in one buffer (what a ratchet body carries).
QByteArray xchachaSealWithNonce(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
std::optional<QByteArray> xchachaDecrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag, QByteArrayView aad = {});

// AES-256-GCM with a 12-byte nonce. Output / input is ciphertext + 16-byte tag.
QByteArray aesGcmEncrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
std::optional<QByteArray> aesGcmDecrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag, QByteArrayView aad = {});

// Read-only view of a secret's bytes, for passing it to the functions above.
template <size_t N> QByteArrayView secretView(const SecretBytes<N>& s)
{
    return QByteArrayView(reinterpret_cast<const char*>(s.data()), static_cast<qsizetype>(N));
}

// Constant-time comparison of equal-length byte strings (false when lengths differ).
bool equalConstantTime(QByteArrayView a, QByteArrayView b);

} // namespace quorvell::crypto
