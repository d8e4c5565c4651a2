#include "transport/envelope_file.h"

#include "core/base64.h"
#include "core/json.h"

#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <cmath>

namespace quorvell {

namespace {

using OJson = nlohmann::ordered_json;

const QByteArray kSigningDomain = "quorvell-envelope-file-v1\n";

// A JSON text as the signature covers it: only the quotation mark, the
// backslash and characters below U+0020 are escaped; everything else is
// written as its UTF-8 bytes.
void appendJsonText(QByteArray& out, const QString& text)
{
    static const char* const kHex = "0123456789abcdef";
    out.append('"');
    for (const char c : text.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            if (u < 0x20) {
                out.append("\\u00");
                out.append(kHex[u >> 4]);
                out.append(kHex[u & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

void appendKey(QByteArray& out, const char* key)
{
    out.append('"');
    out.append(key);
    out.append("\":");
}

void appendEnvelopes(QByteArray& out, const std::vector<OfflineEnvelope>& envelopes)
{
    out.append('[');
    for (size_t i = 0; i < envelopes.size(); ++i) {
        if (i > 0) {
            out.append(',');
        }
        const OfflineEnvelope& e = envelopes[i];
        out.append('{');
        appendKey(out, "msg_id");
        appendJsonText(out, e.msgId);
        out.append(',');
        appendKey(out, "to_device_id");
        appendJsonText(out, e.toDeviceId);
        out.append(',');
        appendKey(out, "ciphertext_b64");
        appendJsonText(out, e.ciphertextB64);
        out.append('}');
    }
    out.append(']');
}

// A text field: absent or null reads as empty; another type is no text.
QString textField(const OJson& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw std::invalid_argument(std::string("envelope file: \"") + key + "\" is not a text");
    }
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

int64_t timeField(const OJson& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return 0;
    }
    if (!it->is_number()) {
        throw std::invalid_argument(std::string("envelope file: \"") + key + "\" is not a number");
    }
    if (it->is_number_integer()) {
        return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    }
    const double d = std::trunc(it->get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
        throw std::invalid_argument(std::string("envelope file: \"") + key + "\" is out of range");
    }
    return static_cast<int64_t>(d);
}

bool withinLength(const QString& text, qsizetype max)
{
    return !text.isEmpty() && text.size() <= max;
}

} // namespace

OJson OfflineEnvelope::toJson() const
{
    return OJson{{"msg_id", msgId.toStdString()}, {"to_device_id", toDeviceId.toStdString()},
        {"ciphertext_b64", ciphertextB64.toStdString()}};
}

std::optional<OfflineEnvelope> OfflineEnvelope::tryParse(const OJson& obj)
{
    if (!obj.is_object()) {
        return std::nullopt;
    }
    OfflineEnvelope e{textField(obj, "msg_id"), textField(obj, "to_device_id"), textField(obj, "ciphertext_b64")};
    if (!withinLength(e.msgId, kMaxIdChars) || !withinLength(e.toDeviceId, kMaxIdChars)
        || !withinLength(e.ciphertextB64, kMaxCiphertextChars)) {
        return std::nullopt;
    }
    return e;
}

EnvelopeFileException::EnvelopeFileException(QString code)
    : std::runtime_error(("EnvelopeFileException(" + code + ")").toStdString())
    , _code(std::move(code))
{
}

QByteArray EnvelopeFile::signingBytes(
    const QString& fromDeviceId, int64_t createdAtMs, const std::vector<OfflineEnvelope>& envelopes)
{
    QByteArray out = kSigningDomain;
    out.append("{\"v\":1,");
    appendKey(out, "from_device_id");
    appendJsonText(out, fromDeviceId);
    out.append(',');
    appendKey(out, "created_at_ms");
    out.append(QByteArray::number(createdAtMs));
    out.append(',');
    appendKey(out, "envelopes");
    appendEnvelopes(out, envelopes);
    out.append('}');
    return out;
}

QCoro::Task<QByteArray> EnvelopeFile::build(int64_t createdAtMs, const crypto::Ed25519KeyPair& identity,
    std::vector<OfflineEnvelope> envelopes, QString fromDeviceId)
{
    if (envelopes.empty()) {
        throw std::invalid_argument("no envelopes");
    }
    if (envelopes.size() > kMaxEnvelopes) {
        throw std::invalid_argument("too many envelopes");
    }
    // Runs to its end before the first suspension: the key is read at once.
    const QByteArray signature = crypto::ed25519Sign(identity, signingBytes(fromDeviceId, createdAtMs, envelopes));
    QByteArray out = "{\"v\":1,";
    appendKey(out, "from_device_id");
    appendJsonText(out, fromDeviceId);
    out.append(',');
    appendKey(out, "from_identity_pub_b64");
    appendJsonText(out, QString::fromLatin1(b64Encode(identity.publicKey)));
    out.append(',');
    appendKey(out, "created_at_ms");
    out.append(QByteArray::number(createdAtMs));
    out.append(',');
    appendKey(out, "envelopes");
    appendEnvelopes(out, envelopes);
    out.append(',');
    appendKey(out, "sig_b64");
    appendJsonText(out, QString::fromLatin1(b64Encode(signature)));
    out.append('}');
    co_return out;
}

QCoro::Task<ParsedEnvelopeFile> EnvelopeFile::parse(QByteArray bytes, std::optional<QString> knownIdentityPubB64)
{
    if (bytes.size() > kMaxFileBytes) {
        throw EnvelopeFileException(QStringLiteral("too_large"));
    }
    // The shared reader refuses malformed UTF-8 in texts, any byte outside
    // them and nesting past its depth limit.
    const std::optional<OJson> parsed = parseJson(bytes);
    if (!parsed) {
        throw EnvelopeFileException(QStringLiteral("not_json"));
    }
    const OJson& root = *parsed;
    const auto v = root.is_object() ? root.find("v") : root.end();
    if (!root.is_object() || v == root.end() || !v->is_number() || v->get<double>() != 1.0) {
        throw EnvelopeFileException(QStringLiteral("bad_format"));
    }
    const QString fromDeviceId = textField(root, "from_device_id");
    const QString pubB64 = textField(root, "from_identity_pub_b64");
    const QString sigB64 = textField(root, "sig_b64");
    const int64_t createdAtMs = timeField(root, "created_at_ms");
    const auto list = root.find("envelopes");
    if (fromDeviceId.isEmpty() || pubB64.isEmpty() || sigB64.isEmpty() || list == root.end() || !list->is_array()) {
        throw EnvelopeFileException(QStringLiteral("bad_format"));
    }
    if (list->size() > kMaxEnvelopes) {
        throw EnvelopeFileException(QStringLiteral("too_many"));
    }
    std::vector<OfflineEnvelope> envelopes;
    envelopes.reserve(list->size());
    for (const OJson& item : *list) {
        auto e = OfflineEnvelope::tryParse(item);
        if (!e) {
            throw EnvelopeFileException(QStringLiteral("bad_envelope"));
        }
        envelopes.push_back(std::move(*e));
    }
    const QString known = knownIdentityPubB64 ? knownIdentityPubB64->trimmed() : QString();
    if (!known.isEmpty() && known != pubB64) {
        throw EnvelopeFileException(QStringLiteral("sender_key_mismatch"));
    }
    const auto pub = b64Decode(pubB64.toLatin1());
    const auto sig = b64Decode(sigB64.toLatin1());
    if (!pub || !sig || pubB64.toLatin1() != pubB64.toUtf8()
        || !crypto::ed25519Verify(*pub, signingBytes(fromDeviceId, createdAtMs, envelopes), *sig)) {
        throw EnvelopeFileException(QStringLiteral("bad_signature"));
    }
    co_return ParsedEnvelopeFile{fromDeviceId, std::move(envelopes), !known.isEmpty()};
}

QString EnvelopeFile::suggestedFileName(const QDateTime& time)
{
    const QDate d = time.toUTC().date();
    return QStringLiteral("messages-%1%2%3.quorvell")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'));
}

} // namespace quorvell
