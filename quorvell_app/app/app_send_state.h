#pragma once

// Bookkeeping of the sending family: the recipient-device caches and the
// per-device encryption chains (the no-device queue is the delivery
// service's). All of it lives on the interface thread and is lost at
// restart.

#include "core/async.h"
#include "security/keyed_async_lock.h"
#include "transport/relay_http_records.h"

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

// A device lookup that could not answer at all (rate limit or its cooldown):
// direct sends park the message instead of failing it.
class RecipientDevicesUnavailable : public std::runtime_error {
public:
    explicit RecipientDevicesUnavailable(const QString& reason)
        : std::runtime_error(("RecipientDevicesUnavailable(" + reason + ")").toStdString())
        , _reason(reason)
    {
    }
    const QString& reason() const { return _reason; }

private:
    QString _reason;
};

struct RecipientDevicesCacheEntry {
    QStringList deviceIds;
    int64_t fetchedAtMs = 0;
};

struct ActiveDevicesCacheEntry {
    QStringList activeDeviceIds;
    bool filterApplied = false;
    std::vector<RelayDeviceLiveness> devices;
    int64_t fetchedAtMs = 0;
};

struct OutgoingState {
    static constexpr int64_t kRecipientCacheFreshMs = 180'000;
    static constexpr int64_t kDeviceLookupCooldownMs = 25'000;
    static constexpr int64_t kActiveDevicesFreshMs = 60'000;
    static constexpr int64_t kOwnProfileRefetchGapMs = 300'000;

    QHash<QString, RecipientDevicesCacheEntry> recipientDevicesCache;
    QHash<QString, int64_t> deviceLookupCooldownUntilMs;
    QHash<QString, ActiveDevicesCacheEntry> activeDevicesCache;
    // When the relay was last asked about a peer's active devices, answered
    // or not: it is asked at most once a minute per peer.
    QHash<QString, int64_t> activeDevicesAskedAtMs;
    int64_t lastOwnProfileRefetchAtMs = 0;

    // One ratchet encryption at a time per peer device ("peer::device").
    KeyedAsyncLock encryptChains;
};

} // namespace quorvell
