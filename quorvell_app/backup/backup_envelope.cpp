#include "backup/backup_envelope_p.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"
#include "security/security_errors.h"

#include <algorithm>
#include <optional>
#include <string_view>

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

namespace {

// Padded base64url written straight into a text of known length, fed in
// pieces of any size.
class UrlB64Writer {
public:
    explicit UrlB64Writer(char16_t* out)
        : _out(out)
    {
    }
    void feed(const char* data, size_t size)
    {
        size_t i = 0;
        while (_held > 0 && _held < 3 && i < size) {
            _hold[_held++] = static_cast<uint8_t>(data[i++]);
        }
        if (_held == 3) {
            put(_hold[0], _hold[1], _hold[2]);
            _held = 0;
        }
        for (; i + 3 <= size; i += 3) {
            put(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(data[i + 1]), static_cast<uint8_t>(data[i + 2]));
        }
        for (; i < size; ++i) {
            _hold[_held++] = static_cast<uint8_t>(data[i]);
        }
    }
    void feed(std::string_view text) { feed(text.data(), text.size()); }
    void finish()
    {
        if (_held == 1) {
            *_out++ = kAlphabet[_hold[0] >> 2];
            *_out++ = kAlphabet[(_hold[0] & 0x03) << 4];
            *_out++ = u'=';
            *_out++ = u'=';
        } else if (_held == 2) {
            *_out++ = kAlphabet[_hold[0] >> 2];
            *_out++ = kAlphabet[((_hold[0] & 0x03) << 4) | (_hold[1] >> 4)];
            *_out++ = kAlphabet[(_hold[1] & 0x0f) << 2];
            *_out++ = u'=';
        }
        _held = 0;
    }

private:
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    void put(uint8_t a, uint8_t b, uint8_t c)
    {
        *_out++ = kAlphabet[a >> 2];
        *_out++ = kAlphabet[((a & 0x03) << 4) | (b >> 4)];
        *_out++ = kAlphabet[((b & 0x0f) << 2) | (c >> 6)];
        *_out++ = kAlphabet[c & 0x3f];
    }

    char16_t* _out;
    uint8_t _hold[3] = {};
    int _held = 0;
};

size_t b64Length(size_t bytes)
{
    return 4 * ((bytes + 2) / 3);
}

// prefix + base64url of the envelope object, whose "ciphertext_b64" is
// encoded from `sealed` in chunks as the text is written.
QString envelopeText(
    const Texts& texts, int64_t iterations, const QByteArray& salt, const QByteArray& nonce, const QByteArray& sealed)
{
    const qsizetype ctLen = sealed.size() - static_cast<qsizetype>(crypto::kAeadTagBytes);
    Json env = Json::object();
    env["v"] = 1;
    env["kdf"] = "pbkdf2-sha256";
    env["iter"] = iterations;
    env["salt_b64"] = b64EncodeStd(salt);
    env["nonce_b64"] = b64EncodeStd(nonce);
    env["ciphertext_b64"] = "";
    env["mac_b64"] = b64EncodeStd(QByteArrayView(sealed).sliced(ctLen));
    const std::string shell = dumpJson(env);
    // The other members are numbers, fixed words and base64: the marker
    // occurs once, and the empty value's closing quote follows it.
    constexpr std::string_view kMarker = "\"ciphertext_b64\":\"";
    const size_t at = shell.find(kMarker) + kMarker.size();
    const std::string_view head = std::string_view(shell).substr(0, at);
    const std::string_view tail = std::string_view(shell).substr(at);

    const QLatin1StringView prefix(texts.prefix);
    const size_t envelopeBytes = head.size() + b64Length(static_cast<size_t>(ctLen)) + tail.size();
    QString out(prefix.size() + static_cast<qsizetype>(b64Length(envelopeBytes)), Qt::Uninitialized);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    for (const char c : prefix) {
        *dst++ = static_cast<char16_t>(static_cast<uint8_t>(c));
    }
    UrlB64Writer writer(dst);
    writer.feed(head);
    constexpr qsizetype kChunk = 3 * 16'384;
    for (qsizetype off = 0; off < ctLen; off += kChunk) {
        const QByteArray piece = b64Encode(QByteArrayView(sealed).sliced(off, std::min(kChunk, ctLen - off)));
        writer.feed(piece.constData(), static_cast<size_t>(piece.size()));
    }
    writer.feed(tail);
    writer.finish();
    return out;
}

} // namespace

QString seal(const Texts& texts, const QString& password, const QByteArray& plaintext, int64_t iterations)
{
    QByteArray copy(plaintext.constData(), plaintext.size());
    return sealConsuming(texts, password, copy, iterations);
}

QString sealConsuming(const Texts& texts, const QString& password, QByteArray& plaintext, int64_t iterations)
{
    crypto::ensureInitialized();
    const QByteArray salt = crypto::randomBytes(kSaltBytes);
    const QByteArray nonce = crypto::randomBytes(crypto::kAesGcmNonceBytes);
    return _sealConsumingWith(texts, password, plaintext, iterations, salt, nonce);
}

QString _sealConsumingWith(const Texts& texts, const QString& password, QByteArray& plaintext, int64_t iterations,
    const QByteArray& salt, const QByteArray& nonce)
{
    crypto::ensureInitialized();
    QByteArray key = deriveKey(iterations, password, salt);
    QByteArray sealed;
    try {
        sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
    } catch (...) {
        secureWipe(key);
        secureWipe(plaintext);
        throw;
    }
    secureWipe(key);
    secureWipe(plaintext);
    plaintext.squeeze();
    return envelopeText(texts, iterations, salt, nonce, sealed);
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
    const QStringView trimmed = QStringView(payload).trimmed();
    const QLatin1StringView prefix(texts.prefix);
    if (!trimmed.startsWith(prefix)) {
        throw SecurityStateError(QString::fromLatin1(texts.notThisKind));
    }
    // Each step's input is released before the next one's output is made,
    // so that no two whole copies of a large backup are held at once.
    std::optional<Json> env;
    {
        std::optional<QByteArray> raw;
        {
            const QByteArray latin = trimmed.sliced(prefix.size()).toLatin1();
            raw = b64Decode(latin, B64::url);
        }
        if (!raw) {
            throw crypto::FormatError("invalid base64url envelope");
        }
        env = parseJsonObject(*raw);
    }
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
    out.sealed = decodeMember(*env, "ciphertext_b64");
    const QByteArray tag = decodeMember(*env, "mac_b64");
    env.reset();
    // A nonce or tag of the wrong length is a damaged file: left to the
    // cipher it would fail authentication and read as a wrong password.
    if (out.nonce.size() != static_cast<qsizetype>(crypto::kAesGcmNonceBytes)) {
        throw crypto::FormatError("nonce_b64 is not a 12-byte nonce");
    }
    if (tag.size() != static_cast<qsizetype>(crypto::kAeadTagBytes)) {
        throw crypto::FormatError("the tag in mac_b64 is not 16 bytes");
    }
    out.sealed.append(tag);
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
