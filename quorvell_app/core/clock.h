#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvell {

// Source of wall-clock time in milliseconds since the Unix epoch. Injected so
// tests can move time by hand; safe to call from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() const = 0;
    // Microsecond resolution where a caller needs finer steps (rate limits).
    virtual int64_t nowUs() const { return nowMs() * 1000; }
};

class SystemClock final : public Clock {
public:
    int64_t nowMs() const override;
    int64_t nowUs() const override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t startMs = 1'700'000'000'000)
        : _us(startMs * 1000)
    {
    }
    int64_t nowMs() const override { return floorDiv(_us.load(), 1000); }
    int64_t nowUs() const override { return _us.load(); }
    void setMs(int64_t ms) { _us.store(ms * 1000); }
    void advanceMs(int64_t ms) { _us.fetch_add(ms * 1000); }
    void advanceUs(int64_t us) { _us.fetch_add(us); }

private:
    static int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
    std::atomic<int64_t> _us;
};

std::shared_ptr<Clock> systemClock();

} // namespace quorvell
