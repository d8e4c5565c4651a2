#pragma once

#include "core/base64.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <stdexcept>

namespace quorvell::test {

// Byte i is (i * 7 + 3) mod 251, as the vector script makes its plaintexts.
inline QByteArray vectorPlaintext(qsizetype n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        out[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return out;
}

inline QJsonObject attachmentVectors()
{
    QFile f(QStringLiteral(QUORVELL_TEST_VECTORS_DIR "/attachment_formats.json"));
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("attachment_formats.json missing");
    }
    return QJsonDocument::fromJson(f.readAll()).object();
}

inline QByteArray hexField(const QJsonObject& o, const char* key)
{
    return QByteArray::fromHex(o.value(QLatin1String(key)).toString().toLatin1());
}

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write fixture");
    }
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read file");
    }
    return f.readAll();
}

inline QString keyB64(const QByteArray& key)
{
    return QString::fromLatin1(b64Encode(key));
}

} // namespace quorvell::test
