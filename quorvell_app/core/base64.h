#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace quorvell {

// Every base64 text names its variant: "_b64" fields are standard with
// padding; command texts and some links are url-safe.
enum class B64 { standard, standardNoPad, url, urlNoPad };

QByteArray b64Encode(QByteArrayView bytes, B64 variant = B64::standard);
std::string b64EncodeStd(QByteArrayView bytes, B64 variant = B64::standard);

// Strict: answers std::nullopt for characters outside the variant's alphabet,
// wrong padding (padded variants require it, unpadded ones refuse it) or a
// dangling final character.
std::optional<QByteArray> b64Decode(QByteArrayView text, B64 variant = B64::standard);
inline std::optional<QByteArray> b64Decode(std::string_view text, B64 variant = B64::standard)
{
    return b64Decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), variant);
}
inline std::optional<QByteArray> b64Decode(const QByteArray& text, B64 variant = B64::standard)
{
    return b64Decode(QByteArrayView(text), variant);
}
inline std::optional<QByteArray> b64Decode(const char* text, B64 variant = B64::standard)
{
    return b64Decode(QByteArrayView(text), variant);
}
inline std::optional<QByteArray> b64Decode(const std::string& text, B64 variant = B64::standard)
{
    return b64Decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), variant);
}
inline std::optional<QByteArray> b64Decode(const QString& text, B64 variant = B64::standard)
{
    return b64Decode(QByteArrayView(text.toLatin1()), variant);
}

// Accepts standard or url alphabet, with or without padding.
std::optional<QByteArray> b64DecodeAny(QByteArrayView text);

QByteArray hexEncode(QByteArrayView bytes);
std::optional<QByteArray> hexDecode(QByteArrayView text);

} // namespace quorvell
