#pragma once

// The controller's receiving mode; the receiving state itself is the
// inbound service's.

#include "core/async.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvell {

// Whether this controller serves the push-woken background fetch (set by
// bootstrapForBackgroundInbound). The inbound service asks for it through
// its host; the receiving state itself is the inbound service's.
struct InboundRuntimeMode {
    bool backgroundMode = false;
};

} // namespace quorvell
