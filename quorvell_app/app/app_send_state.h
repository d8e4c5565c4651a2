#pragma once

// Bookkeeping of the sending family: the per-device encryption chains (the
// recipient-device caches and the no-device queue are the delivery
// service's). It lives on the interface thread and is lost at restart.

#include "core/async.h"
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

// A send the controller refused; its text is the sentence the interface
// shows or maps to its own words.
class SendStateError : public std::logic_error {
public:
    explicit SendStateError(const QString& sentence)
        : std::logic_error(sentence.toStdString())
    {
    }
};

// The refusal of a send to a contact with unverified devices: the first
// three device ids, an ellipsis when there are more.
inline QString unverifiedDevicesSentence(const QStringList& blocked)
{
    QString shown = blocked.mid(0, 3).join(QStringLiteral(", "));
    if (blocked.size() >= 4) {
        shown += QStringLiteral("…");
    }
    return QStringLiteral("Contact is unverified (devices: ") + shown + QStringLiteral("). Open chat → Verify.");
}

struct OutgoingState {
    // One ratchet encryption at a time per peer device ("peer::device").
    KeyedAsyncLock encryptChains;
};

} // namespace quorvell
