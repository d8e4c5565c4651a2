#include "core/clock.h"
#include "transport/server_clock.h"
#include <QDateTime>

#include "support/coro_test.h"

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

constexpr int64_t kLocal = 1'700'000'000'000;
constexpr int64_t kWeek = 604'800'000;

} // namespace

TEST(ServerClock, ParsesTheThreeHttpDateForms)
{
    const int64_t expected = 784111777000; // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(parseHttpDateMs(u"Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDateMs(u"Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDateMs(u"Sun Nov  6 08:49:37 1994"), expected);
    for (const char16_t* bad : {u"", u"yesterday", u"Sun, 06 Nov 1994 08:49:37 CET", u"Sun, 31 Feb 1994 08:49:37 GMT",
             u"Sun, 06 Xyz 1994 08:49:37 GMT", u"Sun, 06 Nov 1994 25:49:37 GMT"}) {
        EXPECT_FALSE(parseHttpDateMs(bad)) << QString::fromUtf16(bad).toStdString();
    }
}

TEST(ServerClock, LearnsTheOffsetWithinItsLimits)
{
    struct Case {
        int64_t deltaMs;
        bool changed;
        int64_t offsetMs;
        bool observed;
    };
    for (const Case c : {Case{kWeek - 1, true, kWeek - 1, true}, Case{kWeek + 1, false, 0, false},
             Case{-(kWeek + 1), false, 0, false}, Case{9'999, false, 0, true}, Case{-9'999, false, 0, true},
             Case{10'000, true, 10'000, true}, Case{-10'000, true, -10'000, true}}) {
        ManualClock local(kLocal);
        ServerClock clock(local);
        EXPECT_EQ(clock.observeServerDateMs(kLocal + c.deltaMs), c.changed) << c.deltaMs;
        EXPECT_EQ(clock.offsetMs(), c.offsetMs) << c.deltaMs;
        EXPECT_EQ(clock.lastObservationMs(), c.observed ? kLocal : 0) << c.deltaMs;
        EXPECT_EQ(clock.nowMs(), kLocal + c.offsetMs);
    }
}

TEST(ServerClock, DescribesItsState)
{
    ManualClock local(kLocal);
    ServerClock clock(local);
    EXPECT_EQ(clock.describe(), QStringLiteral("часы: сверка с сервером не выполнялась"));
    clock.observeServerDateMs(kLocal + 500);
    EXPECT_EQ(clock.describe(), QStringLiteral("часы: расхождения с сервером нет"));
    clock.observeServerDateMs(kLocal + 90'500);
    EXPECT_EQ(clock.describe(), QStringLiteral("часы: расхождение с сервером +91 с — поправка применяется"));
    clock.observeServerDateMs(kLocal - 12'400);
    EXPECT_EQ(clock.describe(), QStringLiteral("часы: расхождение с сервером -12 с — поправка применяется"));
    // An HTTP date that does not parse changes nothing.
    EXPECT_FALSE(clock.observeServerDate(u"not a date"));
    EXPECT_EQ(clock.offsetMs(), -12'400);
}

namespace {

QByteArray httpDate(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(u"ddd, dd MMM yyyy hh:mm:ss 'GMT'").toLatin1();
}

struct Attempt {
    int64_t tsMs;
    bool retry;
};

// A server at `serverMs` that refuses signing times more than a minute off.
struct SkewedServer {
    int64_t serverMs;
    ManualClock* local = nullptr;
    int64_t takesMs = 0;
    std::vector<Attempt> attempts;

    SignedSend sender()
    {
        return [this](int64_t ts, bool retry) -> QCoro::Task<HttpResponse> {
            attempts.push_back({ts, retry});
            local->advanceMs(takesMs);
            HttpResponse r;
            r.status = std::llabs(ts - serverMs) <= 60'000 ? 200 : 401;
            r.headers.append({"date", httpDate(serverMs)});
            co_return r;
        };
    }
};

} // namespace

TEST(ServerClock, RetriesASkewRefusalOnceWithTheCorrectedTime)
{
    struct Case {
        const char* name;
        int64_t serverAheadMs;
        int64_t takesMs;
        int expectedAttempts;
        int expectedStatus;
    };
    for (const Case c :
        {Case{"ten minutes ahead", 600'000, 10, 2, 200}, Case{"ten minutes behind", -600'000, 10, 2, 200},
            Case{"within four minutes: not the clock", 200'000, 10, 1, 401},
            Case{"answer after 3 s", 600'000, 3'001, 1, 401}, Case{"beyond a week", 8 * kWeek, 10, 1, 401}}) {
        ManualClock local(kLocal);
        ServerClock clock(local);
        SkewedServer server{kLocal + c.serverAheadMs, &local, c.takesMs, {}};
        const HttpResponse r = test::runTask(sendSignedWithClockRetry(clock, server.sender()));
        EXPECT_EQ(r.status, c.expectedStatus) << c.name;
        ASSERT_EQ(static_cast<int>(server.attempts.size()), c.expectedAttempts) << c.name;
        EXPECT_FALSE(server.attempts[0].retry);
        if (c.expectedAttempts == 2) {
            EXPECT_TRUE(server.attempts[1].retry);
            EXPECT_LE(std::llabs(server.attempts[1].tsMs - server.serverMs), 60'000) << c.name;
        }
    }
}

TEST(ServerClock, NoRetryWithoutADate)
{
    ManualClock local(kLocal);
    ServerClock clock(local);
    int calls = 0;
    const HttpResponse r
        = test::runTask(sendSignedWithClockRetry(clock, [&](int64_t, bool) -> QCoro::Task<HttpResponse> {
              ++calls;
              co_return HttpResponse{401, {}, {}};
          }));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(calls, 1);
}
