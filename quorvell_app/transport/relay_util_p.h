#pragma once

// Small helpers shared by the relay client's and the relay HTTP API's
// source files.

#include "transport/http_message.h"

#include <QRegularExpression>
#include <QString>
#include <QVariant>

#include <cstdint>

namespace quorvell::relay_util {

// A number for a diagnostic field.
inline QVariant num(int64_t v)
{
    return QVariant(static_cast<qlonglong>(v));
}

// The text trimmed, with every run of white space replaced by `with`.
inline QString squashed(const QString& text, const QString& with)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return QString(text).trimmed().replace(space, with);
}

// The relay's address of a room, and of something under it.
inline QString roomPath(const QString& roomId, const QString& tail = {})
{
    return QStringLiteral("/v1/rooms/") + urlPathSegment(roomId) + tail;
}

} // namespace quorvell::relay_util
