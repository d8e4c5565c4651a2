#pragma once

// Turns the live skip jump into the limits that bound how far the receiving
// ratchet may advance within one wire and how many skipped keys are kept.

#include "ratchet/double_ratchet_v3.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvell {

struct RatchetSkipLimits {
    static constexpr int kDefaultJump = 200;
    static constexpr int kMaxJump = 25'000;
    static constexpr int kRaisedPerWire = 2000;
    static constexpr int kRaisedPerPeer = 2000;
    static constexpr std::chrono::milliseconds kRaisedReplay{2000};

    int jump = kDefaultJump;
    std::optional<int> perWire;
    std::optional<int> perPeer;
    std::optional<std::chrono::milliseconds> replay;

    static RatchetSkipLimits defaults() { return RatchetSkipLimits{}; }
    static RatchetSkipLimits forJump(int64_t jump);

    bool operator==(const RatchetSkipLimits&) const = default;
    size_t hash() const;
    QString toString() const;
};

DoubleRatchetV3 buildRatchet(const RatchetSkipLimits& limits);

} // namespace quorvell
