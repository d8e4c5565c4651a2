#include "reliability/heal_rules.h"

#include "core/json.h"

#include <QDateTime>

namespace quorvell {

namespace {

constexpr int64_t kLedgerKeepMs = 604'800'000; // 7 days
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kInitiatorGraceMs = 2'500;
constexpr int64_t kSilentForMs = 259'200'000; // 72 h
constexpr int64_t kCoolingAttempts = 2;
constexpr int64_t kCoolDownMs = 3'600'000;

} // namespace

QString HealLedger::dayOf(int64_t ms)
{
    const QDate d = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date();
    return QStringLiteral("%1-%2-%3")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'));
}

HealLedger HealLedger::record(const QString& kind, int64_t nowMs) const
{
    const QString today = dayOf(nowMs);
    const QString cutoff = dayOf(nowMs - kLedgerKeepMs);
    Days kept;
    for (auto it = _days.cbegin(); it != _days.cend(); ++it) {
        if (it.key() >= cutoff) {
            kept.insert(it.key(), it.value());
        }
    }
    QMap<QString, int64_t>& counts = kept[today];
    counts[kind] = counts.value(kind) + 1;
    return HealLedger(std::move(kept));
}

QString HealLedger::encode() const
{
    Json doc = Json::object();
    for (auto day = _days.cbegin(); day != _days.cend(); ++day) {
        Json counts = Json::object();
        for (auto k = day.value().cbegin(); k != day.value().cend(); ++k) {
            counts[k.key().toStdString()] = k.value();
        }
        doc[day.key().toStdString()] = std::move(counts);
    }
    return QString::fromStdString(dumpJson(doc));
}

HealLedger HealLedger::decode(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) {
        return {};
    }
    const std::optional<Json> doc = parseJsonObject(text->toUtf8());
    if (!doc || !doc->is_object()) {
        return {};
    }
    Days days;
    for (const auto& [day, counts] : doc->items()) {
        if (!counts.is_object()) {
            continue;
        }
        QMap<QString, int64_t> kept;
        for (const auto& [kind, count] : counts.items()) {
            const std::optional<int64_t> n = count.is_number() ? json::truncatedInt(count) : std::nullopt;
            if (n && *n > 0) {
                kept.insert(QString::fromStdString(kind), *n);
            }
        }
        if (!kept.isEmpty()) {
            days.insert(QString::fromStdString(day), kept);
        }
    }
    return HealLedger(std::move(days));
}

QMap<QString, int64_t> HealLedger::totals(int days, int64_t nowMs, const QString& prefix) const
{
    const QString first = dayOf(nowMs - static_cast<int64_t>(days - 1) * kDayMs);
    QMap<QString, int64_t> out;
    for (auto day = _days.cbegin(); day != _days.cend(); ++day) {
        if (day.key() < first) {
            continue;
        }
        for (auto k = day.value().cbegin(); k != day.value().cend(); ++k) {
            if (k.key().startsWith(prefix)) {
                const QString name = k.key().mid(prefix.size());
                out[name] = out.value(name) + k.value();
            }
        }
    }
    return out;
}

int64_t resetPingInitiatorGraceMs(const QString& ownDeviceId, const QString& peerDeviceId)
{
    if (ownDeviceId.isEmpty() || peerDeviceId.isEmpty()) {
        return 0;
    }
    return QString::compare(ownDeviceId, peerDeviceId, Qt::CaseSensitive) > 0 ? kInitiatorGraceMs : 0;
}

bool healTargetLooksUnreachableIn(
    const QString& deviceId, const std::vector<RelayDeviceLiveness>& entries, int64_t nowMs)
{
    for (const RelayDeviceLiveness& entry : entries) {
        if (entry.deviceId != deviceId) {
            continue;
        }
        if (entry.superseded) {
            return true;
        }
        return entry.lastSignalMs >= 1 && entry.lastSignalMs <= nowMs && nowMs - entry.lastSignalMs > kSilentForMs;
    }
    return false;
}

bool quarantineReplayTooSoonForRow(int64_t attempts, int64_t lastAttemptAtMs, int64_t nowMs)
{
    if (attempts <= kCoolingAttempts) {
        return false;
    }
    const int64_t since = nowMs - lastAttemptAtMs;
    return lastAttemptAtMs > 0 && since >= 0 && since < kCoolDownMs;
}

StaleWire staleHopelessWire(const QString& msgId, int64_t parkedAtMs, int64_t attempts, int64_t senderEpoch)
{
    if (senderEpoch < 1 || parkedAtMs < 1 || parkedAtMs >= senderEpoch) {
        return StaleWire::notSuperseded;
    }
    if (msgId.trimmed().isEmpty()) {
        return StaleWire::keep;
    }
    return attempts > kCoolingAttempts ? StaleWire::retire : StaleWire::keep;
}

namespace {

constexpr int64_t kNackWindowMs = 600'000;
constexpr int64_t kNackWindowLimit = 16;
constexpr int64_t kGateKeepWindows = 256;
constexpr int64_t kForgetAfterMs = 6'000'000;
constexpr int64_t kMessageGapMs = 599'999;
constexpr int64_t kMessagesKept = 512;
constexpr int64_t kAnsweredForMs = 21'599'999;

} // namespace

bool NackBurstGate::hasRoom(const QString& key, int64_t nowMs) const
{
    const auto start = _windowStartMs.constFind(key);
    if (start == _windowStartMs.cend() || nowMs - start.value() >= kNackWindowMs) {
        return true;
    }
    return _counts.value(key) < kNackWindowLimit;
}

void NackBurstGate::consume(const QString& key, int64_t nowMs)
{
    const auto start = _windowStartMs.constFind(key);
    if (start == _windowStartMs.cend() || nowMs - start.value() >= kNackWindowMs) {
        _windowStartMs.insert(key, nowMs);
        _counts.insert(key, 1);
    } else {
        _counts[key] += 1;
    }
    if (_windowStartMs.size() > kGateKeepWindows) {
        _windowStartMs.removeIf([nowMs](const auto& it) { return it.value() < nowMs - kForgetAfterMs; });
        _counts.removeIf([this](const auto& it) { return !_windowStartMs.contains(it.key()); });
    }
}

bool PerMessageThrottle::admit(const QString& msgId, int64_t nowMs)
{
    const auto last = _atMs.constFind(msgId);
    if (last != _atMs.cend() && nowMs - last.value() <= kMessageGapMs) {
        return false;
    }
    _atMs.insert(msgId, nowMs);
    if (_atMs.size() > kMessagesKept) {
        _atMs.removeIf([nowMs](const auto& it) { return it.value() < nowMs - kForgetAfterMs; });
    }
    return true;
}

QString toText(NackResendDecision decision)
{
    switch (decision) {
    case NackResendDecision::resend:
        return QStringLiteral("resend");
    case NackResendDecision::notAddressee:
        return QStringLiteral("notAddressee");
    case NackResendDecision::noEvent:
        return QStringLiteral("noEvent");
    case NackResendDecision::foreignConvo:
        return QStringLiteral("foreignConvo");
    case NackResendDecision::unknownWire:
        return QStringLiteral("unknownWire");
    }
    return QStringLiteral("unknownWire");
}

NackResendDecision nackResendDecision(
    const QString& deviceId, const QString& profileId, const std::optional<NackTarget>& target)
{
    if (!target) {
        return NackResendDecision::unknownWire;
    }
    const QString to = target->toDeviceId.trimmed();
    const QString device = deviceId.trimmed();
    if (to.isEmpty() || device.isEmpty() || to != device) {
        return NackResendDecision::notAddressee;
    }
    if (target->eventIdRef.trimmed().isEmpty()) {
        return NackResendDecision::noEvent;
    }
    const QString convo = target->convoId.trimmed();
    if (!convo.isEmpty() && convo != profileId.trimmed()) {
        return NackResendDecision::foreignConvo;
    }
    return NackResendDecision::resend;
}

bool nackV2AnsweredRecently(const std::optional<QString>& mark, int64_t nowMs)
{
    bool ok = false;
    const int64_t at = mark ? mark->trimmed().toLongLong(&ok) : 0;
    return ok && at >= 1 && nowMs - at <= kAnsweredForMs;
}

} // namespace quorvell
