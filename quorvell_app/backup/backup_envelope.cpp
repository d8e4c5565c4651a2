#include "backup/backup_envelope_p.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"
#include "security/security_errors.h"

namespace quorvell::backup_envelope {

namespace {

QByteArray decodeMember(const Json& env, const char* key)
{
    const Json* v = json::member(env, key);
    if (v == nullptr || !v->is_string()) {
        throw SecurityTypeError(QStringLiteral("%1 is not a text").arg(QLatin1String(key)));
    }
    auto bytes = b64Decode(v->get_ref<const std::string&>(), B64::standard);
    if (!bytes) {
        throw crypto::FormatError(std::string("invalid base64 in ") + key);
    }
    return *bytes;
}

} // namespace

QByteArray deriveKey(int64_t iterations, const QString& password, const QByteArray& salt)
{
    crypto::ensureInitialized();
    QByteArray pw = password.toUtf8();
    QByteArray key = crypto::pbkdf2HmacSha256(pw, salt, static_cast<uint32_t>(iterations), 32);
    secureWipe(pw);
    return key;
}

QString seal(const Texts& texts, const QString& password, const QByteArray& plaintext, int64_t iterations)
{
    crypto::ensureInitialized();
    const QByteArray salt = crypto::randomBytes(kSaltBytes);
    const QByteArray nonce = crypto::randomBytes(crypto::kAesGcmNonceBytes);
    QByteArray key = deriveKey(iterations, password, salt);
    const QByteArray sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
    secureWipe(key);
    const qsizetype ctLen = sealed.size() - static_cast<qsizetype>(crypto::kAeadTagBytes);
    Json env = Json::object();
    env["v"] = 1;
    env["kdf"] = "pbkdf2-sha256";
    env["iter"] = iterations;
    env["salt_b64"] = b64EncodeStd(salt);
    env["nonce_b64"] = b64EncodeStd(nonce);
    env["ciphertext_b64"] = b64EncodeStd(sealed.left(ctLen));
    env["mac_b64"] = b64EncodeStd(sealed.mid(ctLen));
    return QString::fromLatin1(texts.prefix) + QString::fromLatin1(b64Encode(dumpJsonBytes(env), B64::url));
}

int64_t validatedIter(const Texts& texts, const Json* value)
{
    if (value == nullptr || value->is_null()) {
        return kMinIterations;
    }
    const auto n = json::truncatedInt(*value);
    if (!n) {
        throw SecurityTypeError(QStringLiteral("iter is not a number"));
    }
    if (*n < kMinIterations || *n > kMaxIterations) {
        throw SecurityStateError(QString::fromLatin1(texts.iterationCount));
    }
    return *n;
}

Opened _readEnvelope(const Texts& texts, const QString& payload)
{
    const QString trimmed = payload.trimmed();
    const QString prefix = QString::fromLatin1(texts.prefix);
    if (!trimmed.startsWith(prefix)) {
        throw SecurityStateError(QString::fromLatin1(texts.notThisKind));
    }
    const auto raw = b64Decode(trimmed.mid(prefix.size()).toLatin1(), B64::url);
    if (!raw) {
        throw crypto::FormatError("invalid base64url envelope");
    }
    const auto env = parseJsonObject(*raw);
    if (!env) {
        throw crypto::FormatError("envelope is not a JSON object");
    }
    const Json* v = json::member(*env, "v");
    const auto version = v != nullptr ? json::truncatedInt(*v) : std::nullopt;
    if (!version || *version != 1) {
        throw SecurityStateError(QString::fromLatin1(texts.unsupported));
    }
    Opened out;
    out.iterations = validatedIter(texts, json::member(*env, "iter"));
    out.salt = decodeMember(*env, "salt_b64");
    out.nonce = decodeMember(*env, "nonce_b64");
    const QByteArray ciphertext = decodeMember(*env, "ciphertext_b64");
    const QByteArray tag = decodeMember(*env, "mac_b64");
    // A nonce or tag of the wrong length is a damaged file: left to the
    // cipher it would fail authentication and read as a wrong password.
    if (out.nonce.size() != static_cast<qsizetype>(crypto::kAesGcmNonceBytes)) {
        throw crypto::FormatError("nonce_b64 is not a 12-byte nonce");
    }
    if (tag.size() != static_cast<qsizetype>(crypto::kAeadTagBytes)) {
        throw crypto::FormatError("the tag in mac_b64 is not 16 bytes");
    }
    out.sealed = ciphertext + tag;
    return out;
}

Json _openWith(const Opened& env, const QString& password)
{
    QByteArray key = deriveKey(env.iterations, password, env.salt);
    auto plain = crypto::aesGcmDecrypt(key, env.nonce, env.sealed);
    secureWipe(key);
    if (!plain) {
        throw crypto::AuthenticationError();
    }
    auto obj = parseJsonObject(*plain);
    secureWipe(*plain);
    if (!obj) {
        throw crypto::FormatError("payload is not a JSON object");
    }
    return std::move(*obj);
}

} // namespace quorvell::backup_envelope
