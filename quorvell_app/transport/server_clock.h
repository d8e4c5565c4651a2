#pragma once

// The one source of "now" for everything that is signed or sent: local time
// plus an offset learned from the "date" headers of trusted server answers,
// so a device whose clock is wrong still signs times the servers accept.

#include "transport/http_message.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quorvell {

class Clock;
class RuntimeContext;

// Milliseconds since the epoch of an HTTP date (IMF-fixdate, RFC 850 or
// asctime form); nothing when the text is not one.
std::optional<int64_t> parseHttpDateMs(QStringView text);

class ServerClock {
public:
    static constexpr int64_t kMaxSkewMs = 604'800'000; // 7 days: anything further is not believed
    static constexpr int64_t kNoiseMs = 10'000; // smaller differences count as none

    ServerClock() = default;
    explicit ServerClock(const Clock& local) { bind(local); }

    // The runtime's clock (one per runtime), bound to its local clock.
    static ServerClock& instance(RuntimeContext& ctx);

    void bind(const Clock& local);

    // Local wall-clock milliseconds plus the offset.
    int64_t nowMs() const;
    int64_t localMs() const;
    int64_t offsetMs() const;
    // Local time of the last accepted server date, 0 = never.
    int64_t lastObservationMs() const;

    // Learns the offset from a server time; true when the offset changed.
    bool observeServerDateMs(int64_t serverMs);
    // The same from an HTTP "date" header; a date that does not parse changes nothing.
    bool observeServerDate(QStringView httpDate);

    // One diagnostic line on the state of the offset.
    QString describe() const;

private:
    mutable std::mutex _mutex;
    const Clock* _local = nullptr;
    int64_t _offsetMs = 0;
    int64_t _lastObservationMs = 0;
};

// Whole seconds of a millisecond span, rounded half away from zero.
int64_t roundedSeconds(int64_t ms);

// Builds, signs and sends one request with the given time of signing; `retry`
// is true on the second attempt.
using SignedSend = std::function<QCoro::Task<HttpResponse>(int64_t tsMs, bool retry)>;

// Sends a signed request; when the server refuses it with 401 because the
// local clock is off (its "date" lies more than 4 minutes from the time of
// signing), learns the server's time and signs and sends it once more.
QCoro::Task<HttpResponse> sendSignedWithClockRetry(
    ServerClock& clock, SignedSend send, int64_t retryOnlyWithinMs = 3000);

} // namespace quorvell
