#pragma once

// Bookkeeping of the sending family: the per-device encryption chains (the
// recipient-device caches and the no-device queue are the delivery
// service's). It lives on the interface thread and is lost at restart.

#include "core/async.h"
#include "delivery/delivery_service.h"
#include "security/keyed_async_lock.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

struct OutgoingState {
    // One ratchet encryption at a time per peer device ("peer::device").
    KeyedAsyncLock encryptChains;
};

} // namespace quorvell
