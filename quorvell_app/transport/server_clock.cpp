#include "transport/server_clock.h"

#include "core/clock.h"
#include "core/runtime_context.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include <cstdlib>

namespace quorvell {

namespace {

int monthFromName(QStringView name)
{
    static const char* const kMonths[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == QLatin1String(kMonths[i])) {
            return i + 1;
        }
    }
    return 0;
}

std::optional<int> number(QStringView text, int minDigits, int maxDigits)
{
    if (text.size() < minDigits || text.size() > maxDigits) {
        return std::nullopt;
    }
    int value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

std::optional<QTime> timeOfDay(QStringView text)
{
    const auto parts = text.split(u':');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    const auto h = number(parts[0], 2, 2);
    const auto m = number(parts[1], 2, 2);
    const auto s = number(parts[2], 2, 2);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) {
        return std::nullopt;
    }
    return QTime(*h, *m, std::min(*s, 59));
}

std::optional<int64_t> toMs(int year, int month, int day, QTime time)
{
    const QDate date(year, month, day);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

std::optional<int64_t> parseHttpDateMs(QStringView text)
{
    const QString t = text.trimmed().toString();
    const QStringList words = t.split(u' ', Qt::SkipEmptyParts);
    if (t.contains(u',')) {
        // "Sun, 06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37 GMT"
        if (words.size() == 6 && words[5] == u"GMT") {
            const auto day = number(words[1], 1, 2);
            const int month = monthFromName(words[2]);
            const auto year = number(words[3], 4, 4);
            const auto time = timeOfDay(words[4]);
            if (day && month && year && time) {
                return toMs(*year, month, *day, *time);
            }
            return std::nullopt;
        }
        if (words.size() == 4 && words[3] == u"GMT") {
            const auto dmy = QStringView(words[1]).split(u'-');
            if (dmy.size() != 3) {
                return std::nullopt;
            }
            const auto day = number(dmy[0], 1, 2);
            const int month = monthFromName(dmy[1]);
            auto year = number(dmy[2], 2, 2);
            const auto time = timeOfDay(words[2]);
            if (day && month && year && time) {
                return toMs(*year < 70 ? 2000 + *year : 1900 + *year, month, *day, *time);
            }
        }
        return std::nullopt;
    }
    // "Sun Nov  6 08:49:37 1994"
    if (words.size() == 5) {
        const int month = monthFromName(words[1]);
        const auto day = number(words[2], 1, 2);
        const auto time = timeOfDay(words[3]);
        const auto year = number(words[4], 4, 4);
        if (day && month && year && time) {
            return toMs(*year, month, *day, *time);
        }
    }
    return std::nullopt;
}

int64_t roundedSeconds(int64_t ms)
{
    const int64_t whole = std::llabs(ms) / 1000;
    const int64_t rest = std::llabs(ms) % 1000;
    const int64_t rounded = whole + (rest >= 500 ? 1 : 0);
    return ms < 0 ? -rounded : rounded;
}

ServerClock& ServerClock::instance(RuntimeContext& ctx)
{
    ServerClock& clock = ctx.slot<ServerClock>();
    clock.bind(ctx.clock());
    return clock;
}

void ServerClock::bind(const Clock& local)
{
    std::lock_guard lock(_mutex);
    _local = &local;
}

int64_t ServerClock::localMs() const
{
    std::lock_guard lock(_mutex);
    return _local ? _local->nowMs() : systemClock()->nowMs();
}

int64_t ServerClock::nowMs() const
{
    const int64_t local = localMs();
    std::lock_guard lock(_mutex);
    return local + _offsetMs;
}

int64_t ServerClock::offsetMs() const
{
    std::lock_guard lock(_mutex);
    return _offsetMs;
}

int64_t ServerClock::lastObservationMs() const
{
    std::lock_guard lock(_mutex);
    return _lastObservationMs;
}

bool ServerClock::observeServerDateMs(int64_t serverMs)
{
    const int64_t local = localMs();
    int64_t delta = serverMs - local;
    if (std::llabs(delta) > kMaxSkewMs) {
        return false;
    }
    if (std::llabs(delta) < kNoiseMs) {
        delta = 0;
    }
    std::lock_guard lock(_mutex);
    _lastObservationMs = local;
    if (delta == _offsetMs) {
        return false;
    }
    _offsetMs = delta;
    return true;
}

bool ServerClock::observeServerDate(QStringView httpDate)
{
    const auto ms = parseHttpDateMs(httpDate);
    return ms ? observeServerDateMs(*ms) : false;
}

QString ServerClock::describe() const
{
    std::lock_guard lock(_mutex);
    if (_lastObservationMs == 0) {
        return QStringLiteral("часы: сверка с сервером не выполнялась");
    }
    if (_offsetMs == 0) {
        return QStringLiteral("часы: расхождения с сервером нет");
    }
    const int64_t seconds = roundedSeconds(_offsetMs);
    return QStringLiteral("часы: расхождение с сервером %1%2 с — поправка применяется")
        .arg(seconds >= 1 ? QStringLiteral("+") : QString())
        .arg(seconds);
}

QCoro::Task<HttpResponse> sendSignedWithClockRetry(ServerClock& clock, SignedSend send, int64_t retryOnlyWithinMs)
{
    const int64_t t0 = clock.nowMs();
    const int64_t started = clock.localMs();
    HttpResponse first = co_await send(t0, false);
    const int64_t elapsed = clock.localMs() - started;
    const QByteArray date = first.header("date").trimmed();
    if (first.status != 401 || elapsed > retryOnlyWithinMs || date.isEmpty()) {
        co_return first;
    }
    const auto server = parseHttpDateMs(QString::fromLatin1(date));
    if (!server) {
        co_return first;
    }
    constexpr int64_t kSkewCauseMs = 240'000;
    if (std::llabs(t0 - *server) <= kSkewCauseMs) {
        co_return first; // the clock was not the cause
    }
    clock.observeServerDateMs(*server);
    const int64_t t1 = clock.nowMs();
    if (std::llabs(t1 - *server) > kSkewCauseMs) {
        co_return first;
    }
    co_return co_await send(t1, true);
}

} // namespace quorvell
