#pragma once

// What the inbound service's source files share.

#include <QString>

namespace quorvell::inbound_p {

// The diagnostic area of inbound delivery.
inline const QString kInbox = QStringLiteral("inbox");

} // namespace quorvell::inbound_p
