#pragma once

// Byte frames of one-to-one ciphertexts: magic, kind byte, 16-bit big-endian
// header length, compact UTF-8 JSON header (also the cipher's associated
// data), body. "QKS2" is written and read; "QKS1" (wire_v1.h) only read.

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

enum class RatchetWireKindV3 { session = 0, prekey = 1 };
// std::nullopt for a code other than 0 and 1.
std::optional<RatchetWireKindV3> ratchetWireKindV3FromCode(int code);
QString toText(RatchetWireKindV3 kind); // "RatchetWireKindV3.session"

struct RatchetWireDecodedV3 {
    RatchetWireKindV3 kind;
    Json header; // a JSON object
    QByteArray headerBytes; // exactly as received: the associated data
    QByteArray body;
};

class RatchetWireV3 {
public:
    static constexpr char kMagic[] = "QKS2";
    static constexpr int kMaxHeaderBytes = 65'535;

    // The session header object in its fixed key order; "se" and "hsv" only
    // when given and above 0.
    static Json sessionHeader(const QString& dhPubB64, std::optional<int64_t> handshakeSigVersion, int64_t n,
        int64_t pn, std::optional<int64_t> sessionEpoch, const QString& senderDeviceId);
    // Compact UTF-8 JSON of a header: what the frame carries and what the
    // cipher authenticates.
    static QByteArray headerBytes(const Json& header);
    // headerBytes(sessionHeader(...)) written straight, without building the
    // JSON object (the same bytes).
    static QByteArray sessionHeaderBytes(const QString& dhPubB64, std::optional<int64_t> handshakeSigVersion, int64_t n,
        int64_t pn, std::optional<int64_t> sessionEpoch, const QString& senderDeviceId);
    // A frame around header bytes already written (and already used as the
    // associated data), so the header is not serialised twice.
    static QByteArray encodeWithHeaderBytes(RatchetWireKindV3 kind, QByteArrayView headerBytes, QByteArrayView body);

    static QByteArray encodeSession(const QString& dhPubB64, std::optional<int64_t> handshakeSigVersion, int64_t n,
        int64_t pn, QByteArrayView body, std::optional<int64_t> sessionEpoch, const QString& senderDeviceId);
    static QByteArray encodePrekey(const Json& header, QByteArrayView body);

    // std::nullopt when the bytes are not a v3 frame (too short, other
    // magic). StateError "unknown wire kind: N" / "truncated header";
    // FormatError for a header that is not a UTF-8 JSON object.
    static std::optional<RatchetWireDecodedV3> tryDecode(QByteArrayView bytes);
};

namespace wire_detail {
QByteArray encodeFrame(const char magic[4], int kindCode, const Json& header, QByteArrayView body);
QByteArray encodeFrameBytes(const char magic[4], int kindCode, QByteArrayView headerBytes, QByteArrayView body);
struct RawFrame {
    int kindCode;
    Json header;
    QByteArray headerBytes;
    QByteArray body;
};
// Shared reader of both versions; kind codes are checked by the caller.
std::optional<RawFrame> decodeFrame(const char magic[4], QByteArrayView bytes);
} // namespace wire_detail

} // namespace quorvell
