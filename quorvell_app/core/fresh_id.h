#pragma once

#include <QString>
#include <QUuid>

namespace quorvell {

// A new random identifier (message ids, receipt ids, attempt ids, device ids).
inline QString freshUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace quorvell
