#pragma once

// A smoke run (QUORVELL_BENCH_SMOKE set, as in CI's sanitizer build) shows
// that every benchmark still works, not how fast: each runs once, on a tenth
// of its data.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace quorvell::bench {

inline bool smokeRun()
{
    static const bool on = std::getenv("QUORVELL_BENCH_SMOKE") != nullptr;
    return on;
}

// The iteration count of a benchmark that fixes its own.
inline int64_t iterationsOr(int64_t iterations)
{
    return smokeRun() ? 1 : iterations;
}

// An amount of data (events, bytes) as the benchmark measures it.
inline int64_t scaled(int64_t amount)
{
    return smokeRun() ? std::max<int64_t>(1, amount / 10) : amount;
}

} // namespace quorvell::bench
