#pragma once

// UTF-8 conversions between standard and Qt strings: the one pair the
// codebase uses (JSON texts, map keys, file names in std form).

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

namespace quorvell {

inline QString toQString(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline std::string toStd(const QString& s)
{
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

} // namespace quorvell
