#pragma once

// Small helpers shared by the controller's source files.

#include "core/fresh_id.h"

#include <QString>
#include <QStringList>

namespace quorvell::app_util {

using quorvell::freshUuid;

// The entries trimmed, blank ones left out.
inline QStringList trimmedNonEmpty(const QStringList& list)
{
    QStringList out;
    for (const QString& s : list) {
        const QString t = s.trimmed();
        if (!t.isEmpty()) {
            out << t;
        }
    }
    return out;
}

// The diagnostic area of inbound delivery.
inline const QString kInbox = QStringLiteral("inbox");

} // namespace quorvell::app_util
