#include "ratchet/wire_v3.h"

#include "crypto/crypto_errors.h"

#include <charconv>
#include <cstring>
#include <string>

namespace quorvell {

std::optional<RatchetWireKindV3> ratchetWireKindV3FromCode(int code)
{
    switch (code) {
    case 0:
        return RatchetWireKindV3::session;
    case 1:
        return RatchetWireKindV3::prekey;
    default:
        return std::nullopt;
    }
}

QString toText(RatchetWireKindV3 kind)
{
    return kind == RatchetWireKindV3::session ? QStringLiteral("RatchetWireKindV3.session")
                                              : QStringLiteral("RatchetWireKindV3.prekey");
}

namespace wire_detail {

QByteArray encodeFrame(const char magic[4], int kindCode, const Json& header, QByteArrayView body)
{
    return encodeFrameBytes(magic, kindCode, RatchetWireV3::headerBytes(header), body);
}

QByteArray encodeFrameBytes(const char magic[4], int kindCode, QByteArrayView headerBytes, QByteArrayView body)
{
    if (headerBytes.size() > RatchetWireV3::kMaxHeaderBytes) {
        throw crypto::StateError("header too large");
    }
    QByteArray out;
    out.reserve(7 + headerBytes.size() + body.size());
    out.append(magic, 4);
    out.append(static_cast<char>(kindCode));
    out.append(static_cast<char>((headerBytes.size() >> 8) & 0xff));
    out.append(static_cast<char>(headerBytes.size() & 0xff));
    out.append(headerBytes);
    out.append(body);
    return out;
}

std::optional<RawFrame> decodeFrame(const char magic[4], QByteArrayView bytes)
{
    if (bytes.size() < 7 || std::memcmp(bytes.data(), magic, 4) != 0) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const int kindCode = p[4];
    if (kindCode != 0 && kindCode != 1) {
        throw crypto::StateError("unknown wire kind: " + std::to_string(kindCode));
    }
    const qsizetype len = (qsizetype(p[5]) << 8) | p[6];
    if (bytes.size() < 7 + len) {
        throw crypto::StateError("truncated header");
    }
    const QByteArrayView headerView = bytes.sliced(7, len);
    // The JSON reader refuses malformed UTF-8 inside strings, and any byte
    // outside ASCII elsewhere is a syntax error.
    auto header = parseJson(std::string_view(headerView.data(), static_cast<size_t>(headerView.size())));
    if (!header) {
        throw crypto::FormatError("wire header: not valid UTF-8 JSON");
    }
    if (!header->is_object()) {
        throw crypto::FormatError("wire header: not a JSON object");
    }
    return RawFrame{kindCode, std::move(*header), headerView.toByteArray(), bytes.sliced(7 + len).toByteArray()};
}

} // namespace wire_detail

Json RatchetWireV3::sessionHeader(const QString& dhPubB64, std::optional<int64_t> handshakeSigVersion, int64_t n,
    int64_t pn, std::optional<int64_t> sessionEpoch, const QString& senderDeviceId)
{
    Json h = Json::object();
    h["sender_device_id"] = senderDeviceId.toStdString();
    h["dh_pub_b64"] = dhPubB64.toStdString();
    h["pn"] = pn;
    h["n"] = n;
    if (sessionEpoch && *sessionEpoch > 0) {
        h["se"] = *sessionEpoch;
    }
    if (handshakeSigVersion && *handshakeSigVersion > 0) {
        h["hsv"] = *handshakeSigVersion;
    }
    return h;
}

QByteArray RatchetWireV3::headerBytes(const Json& header)
{
    // Strict UTF-8: a header that cannot be written as valid UTF-8 fails
    // here instead of travelling with replacement characters.
    const std::string text = header.dump(-1, ' ', false, Json::error_handler_t::strict);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

namespace {

// Text that JSON writes as it stands: printable ASCII without quote or
// backslash. Anything else takes the JSON writer, which escapes it.
bool plainJsonText(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == '"' || u == '\\') {
            return false;
        }
    }
    return true;
}

void appendPlain(QByteArray& out, const QString& text)
{
    for (const QChar c : text) {
        out.append(static_cast<char>(c.unicode()));
    }
}

void appendInt(QByteArray& out, int64_t v)
{
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end - buf);
}

} // namespace

QByteArray RatchetWireV3::sessionHeaderBytes(const QString& dhPubB64, std::optional<int64_t> handshakeSigVersion,
    int64_t n, int64_t pn, std::optional<int64_t> sessionEpoch, const QString& senderDeviceId)
{
    if (!plainJsonText(senderDeviceId) || !plainJsonText(dhPubB64)) {
        return headerBytes(sessionHeader(dhPubB64, handshakeSigVersion, n, pn, sessionEpoch, senderDeviceId));
    }
    QByteArray out;
    out.reserve(96 + senderDeviceId.size() + dhPubB64.size());
    out.append("{\"sender_device_id\":\"");
    appendPlain(out, senderDeviceId);
    out.append("\",\"dh_pub_b64\":\"");
    appendPlain(out, dhPubB64);
    out.append("\",\"pn\":");
    appendInt(out, pn);
    out.append(",\"n\":");
    appendInt(out, n);
    if (sessionEpoch && *sessionEpoch > 0) {
        out.append(",\"se\":");
        appendInt(out, *sessionEpoch);
    }
    if (handshakeSigVersion && *handshakeSigVersion > 0) {
        out.append(",\"hsv\":");
        appendInt(out, *handshakeSigVersion);
    }
    out.append('}');
    return out;
}

QByteArray RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3 kind, QByteArrayView header, QByteArrayView body)
{
    return wire_detail::encodeFrameBytes(kMagic, static_cast<int>(kind), header, body);
}

QByteArray RatchetWireV3::encodeSession(const QString& dhPubB64, std::optional<int64_t> handshakeSigVersion, int64_t n,
    int64_t pn, QByteArrayView body, std::optional<int64_t> sessionEpoch, const QString& senderDeviceId)
{
    return wire_detail::encodeFrameBytes(
        kMagic, 0, sessionHeaderBytes(dhPubB64, handshakeSigVersion, n, pn, sessionEpoch, senderDeviceId), body);
}

QByteArray RatchetWireV3::encodePrekey(const Json& header, QByteArrayView body)
{
    return wire_detail::encodeFrame(kMagic, 1, header, body);
}

std::optional<RatchetWireDecodedV3> RatchetWireV3::tryDecode(QByteArrayView bytes)
{
    auto raw = wire_detail::decodeFrame(kMagic, bytes);
    if (!raw) {
        return std::nullopt;
    }
    return RatchetWireDecodedV3{*ratchetWireKindV3FromCode(raw->kindCode), std::move(raw->header),
        std::move(raw->headerBytes), std::move(raw->body)};
}

} // namespace quorvell
