#pragma once

// Plain rules of the healing layer, kept apart from the service so they can
// be checked as tables: the daily heal ledger, which of two devices waits
// before pinging, whether the relay says a device is gone, and when a
// quarantined envelope is cooling down.

#include "transport/relay_http_records.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// Counts of heal actions per UTC day ("2026-03-07") and kind ("reset.peer_nack"),
// kept for the current day and the seven before it. Immutable: recording
// gives a new ledger.
class HealLedger {
public:
    using Days = QMap<QString, QMap<QString, int64_t>>;

    HealLedger() = default;
    explicit HealLedger(Days days)
        : _days(std::move(days))
    {
    }

    static QString dayOf(int64_t ms);
    HealLedger record(const QString& kind, int64_t nowMs) const;
    QString encode() const;
    // Never fails: anything unreadable is the empty ledger.
    static HealLedger decode(const std::optional<QString>& text);
    // Sums over the last `days` UTC days of the kinds starting with
    // `prefix`, keyed by the kind without it.
    QMap<QString, int64_t> totals(int days, int64_t nowMs, const QString& prefix) const;
    const Days& days() const { return _days; }

private:
    Days _days;
};

// When both devices see the same broken session, the one whose id sorts
// first pings at once and the other waits, so only one new session is made.
int64_t resetPingInitiatorGraceMs(const QString& ownDeviceId, const QString& peerDeviceId);

// The relay's word on a device: superseded, or silent for more than 72 h.
// A device the relay never reported on is reachable.
bool healTargetLooksUnreachableIn(
    const QString& deviceId, const std::vector<RelayDeviceLiveness>& entries, int64_t nowMs);

// A quarantined envelope that failed three replays is offered again at most
// once an hour.
bool quarantineReplayTooSoonForRow(int64_t attempts, int64_t lastAttemptAtMs, int64_t nowMs);

// The hopeless test of a quarantined envelope against its sender's current
// session epoch: parked before the session and tried often enough.
enum class StaleWire { notSuperseded, keep, retire };
StaleWire staleHopelessWire(const QString& msgId, int64_t parkedAtMs, int64_t attempts, int64_t senderEpoch);

// At most 16 quarantine NACKs per sender device in a window of 10 minutes.
class NackBurstGate {
public:
    bool hasRoom(const QString& key, int64_t nowMs) const;
    void consume(const QString& key, int64_t nowMs);
    int64_t windowCount() const { return static_cast<int64_t>(_windowStartMs.size()); }

private:
    QHash<QString, int64_t> _windowStartMs;
    QHash<QString, int64_t> _counts;
};

// Per message id, the last time something was done for it; admits the
// message again after 10 minutes and forgets old entries past 512.
class PerMessageThrottle {
public:
    // True (and noted) when the message may be acted on now.
    bool admit(const QString& msgId, int64_t nowMs);

private:
    QHash<QString, int64_t> _atMs;
};

// What answering a peer's NACK may resend, from the outbox row the NACKed
// envelope came from.
enum class NackResendDecision { resend, notAddressee, noEvent, foreignConvo, unknownWire };
QString toText(NackResendDecision decision);
struct NackTarget {
    QString toDeviceId;
    QString convoId;
    QString eventIdRef;
    QString payloadEventId;
};
NackResendDecision nackResendDecision(
    const QString& deviceId, const QString& profileId, const std::optional<NackTarget>& target);

// A second-version NACK was answered less than 6 hours ago ("rtr:" mark).
bool nackV2AnsweredRecently(const std::optional<QString>& mark, int64_t nowMs);

} // namespace quorvell
