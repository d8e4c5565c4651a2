#pragma once

// Small helpers shared by the controller's source files.

#include <QString>
#include <QUuid>

namespace quorvell::app_util {

// A new random identifier (message ids, receipt ids, attempt ids).
inline QString freshUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The diagnostic area of inbound delivery.
inline const QString kInbox = QStringLiteral("inbox");

} // namespace quorvell::app_util
