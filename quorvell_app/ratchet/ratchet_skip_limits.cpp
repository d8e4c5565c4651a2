#include "ratchet/ratchet_skip_limits.h"

#include <functional>

namespace quorvell {

RatchetSkipLimits RatchetSkipLimits::forJump(int64_t jump)
{
    if (jump <= kDefaultJump) {
        return defaults();
    }
    RatchetSkipLimits l;
    l.jump = static_cast<int>(std::min<int64_t>(jump, kMaxJump));
    l.perWire = kRaisedPerWire;
    l.perPeer = kRaisedPerPeer;
    l.replay = kRaisedReplay;
    return l;
}

size_t RatchetSkipLimits::hash() const
{
    size_t h = std::hash<int>{}(jump);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(perWire ? std::hash<int>{}(*perWire) : 0x51ed27);
    mix(perPeer ? std::hash<int>{}(*perPeer) : 0x51ed27);
    mix(replay ? std::hash<int64_t>{}(replay->count()) : 0x51ed27);
    return h;
}

namespace {
QString optText(const std::optional<int>& v)
{
    return v ? QString::number(*v) : QStringLiteral("null");
}

// A duration in the hours:minutes:seconds.microseconds form.
QString durationText(std::chrono::milliseconds d)
{
    const int64_t us = d.count() * 1000;
    const int64_t totalSeconds = us / 1'000'000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(totalSeconds / 3600)
        .arg((totalSeconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(totalSeconds % 60, 2, 10, QLatin1Char('0'))
        .arg(us % 1'000'000, 6, 10, QLatin1Char('0'));
}
} // namespace

QString RatchetSkipLimits::toString() const
{
    return QStringLiteral("RatchetSkipLimits(jump: %1, perWire: %2, perPeer: %3, replay: %4)")
        .arg(jump)
        .arg(optText(perWire), optText(perPeer), replay ? durationText(*replay) : QStringLiteral("null"));
}

DoubleRatchetV3 buildRatchet(const RatchetSkipLimits& limits)
{
    return DoubleRatchetV3(limits.jump, limits.perWire);
}

} // namespace quorvell
