#pragma once

// Small readers shared by the payload and wire codecs: JSON numbers truncated
// toward zero the way the wire formats read them, and base64 byte fields.

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell::jsonv {

// A JSON number truncated toward zero; values beyond the 64-bit range are
// clamped to it. std::nullopt for anything that is not a number.
std::optional<int64_t> truncatedInt(const Json& value);

// The object's member or nullptr when absent.
const Json* member(const Json& obj, std::string_view key);

inline QString qs(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string ss(const QString& s)
{
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

} // namespace quorvell::jsonv
