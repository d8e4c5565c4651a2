#include "channels/channel_bus.h"
#include "core/serial_worker.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;
using quorvell::test::spinUntil;

namespace {

void drain()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

} // namespace

TEST(ChannelBus, ReplyKindsReachTheCaller)
{
    ChannelBus bus;
    bus.setMethodHandler(ChannelSide::host, "t/ch", [](const MethodCall& call, ReplySink reply) {
        if (call.method == "ok") {
            reply.success(ChannelMap{{"n", 2}, {"x", 2.0}});
        } else if (call.method == "fail") {
            reply.error("bad_args", QStringLiteral("id is required"));
        } else if (call.method == "bare") {
            reply.error("unsupported");
        } else if (call.method == "echo") {
            reply.success(call.arguments);
        } else {
            reply.notImplemented();
        }
    });

    auto ok = runTask(bus.invokeMethod(ChannelSide::host, "t/ch", "ok"));
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_TRUE(ok.value.map()->find("n")->isInteger());
    EXPECT_TRUE(ok.value.map()->find("x")->isReal());

    auto fail = runTask(bus.invokeMethod(ChannelSide::host, "t/ch", "fail"));
    ASSERT_TRUE(fail.isError());
    EXPECT_EQ(fail.error, (ChannelError{"bad_args", QStringLiteral("id is required"), {}}));

    auto bare = runTask(bus.invokeMethod(ChannelSide::host, "t/ch", "bare"));
    EXPECT_EQ(bare.error.message, std::nullopt);

    // Values pass unchanged, integers and reals apart.
    const ChannelValue args(ChannelMap{{"i", 1}, {"r", 1.0}, {"b", QByteArray("\0\1", 2)}, {"l", ChannelList{}}});
    EXPECT_EQ(runTask(bus.invokeMethod(ChannelSide::host, "t/ch", "echo", args)).value, args);

    EXPECT_TRUE(runTask(bus.invokeMethod(ChannelSide::host, "t/ch", "nope")).isNotImplemented());
}

// A channel nobody handles is a different outcome from a method a handler
// does not know; the two sides of a channel have their own handlers.
TEST(ChannelBus, NoHandlerIsNotNotImplemented)
{
    ChannelBus bus;
    bus.setMethodHandler(ChannelSide::host, "t/host_only", [](const MethodCall&, ReplySink r) { r.notImplemented(); });
    EXPECT_TRUE(runTask(bus.invokeMethod(ChannelSide::host, "t/none", "x")).isNoHandler());
    EXPECT_TRUE(runTask(bus.invokeMethod(ChannelSide::logic, "t/host_only", "x")).isNoHandler());
    EXPECT_TRUE(runTask(bus.invokeMethod(ChannelSide::host, "t/host_only", "x")).isNotImplemented());
    bus.setMethodHandler(ChannelSide::host, "t/host_only", {});
    EXPECT_TRUE(runTask(bus.invokeMethod(ChannelSide::host, "t/host_only", "x")).isNoHandler());
}

// The handler runs on a later turn than the call, and the caller resumes on
// a later turn than the answer: neither side is entered from inside the other.
TEST(ChannelBus, DeliveryIsQueuedNeverReentrant)
{
    ChannelBus bus;
    std::vector<QString> trace;
    bus.setMethodHandler(ChannelSide::host, "t/q", [&](const MethodCall&, ReplySink reply) {
        trace.push_back("handler");
        reply.success(1);
        trace.push_back("handler answered");
    });
    auto caller = [&]() -> QCoro::Task<void> {
        trace.push_back("call");
        auto r = co_await bus.invokeMethod(ChannelSide::host, "t/q", "m");
        trace.push_back("resumed");
    };
    auto task = caller();
    trace.push_back("invoke returned");
    EXPECT_EQ(trace, (std::vector<QString>{"call", "invoke returned"}));
    runTask(std::move(task));
    EXPECT_EQ(trace, (std::vector<QString>{"call", "invoke returned", "handler", "handler answered", "resumed"}));

    // Only the first answer counts; one dropped unanswered answers none.
    bus.setMethodHandler(ChannelSide::host, "t/twice", [](const MethodCall&, ReplySink r) {
        r.success(1);
        r.error("late");
    });
    EXPECT_EQ(runTask(bus.invokeMethod(ChannelSide::host, "t/twice", "m")).value, ChannelValue(1));
    bus.setMethodHandler(ChannelSide::host, "t/drop", [](const MethodCall&, ReplySink) {});
    auto dropped = runTask(bus.invokeMethod(ChannelSide::host, "t/drop", "m"));
    EXPECT_TRUE(dropped.isSuccess());
    EXPECT_TRUE(dropped.value.isNull());
}

// A slow handler hands its work to a serial worker and answers on the
// interface thread once the work is back.
TEST(ChannelBus, SlowHandlerRepliesFromTheInterfaceThread)
{
    ChannelBus bus;
    SerialWorker worker(QStringLiteral("test-bridge"));
    std::vector<int> order;
    QThread* replyThread = nullptr;
    bus.setMethodHandler(ChannelSide::host, "t/slow", [&](const MethodCall& call, ReplySink reply) {
        const int n = static_cast<int>(*call.arguments.toInteger());
        // Parameters, not captures: the coroutine outlives this lambda.
        auto job = [](SerialWorker* w, std::vector<int>* seen, QThread** where, int n,
                       ReplySink reply) -> QCoro::Task<void> {
            std::function<bool()> work = [w, seen, n] {
                seen->push_back(n); // serial: no two jobs at once
                return w->isWorkerThread();
            };
            const bool onWorker = co_await w->run<bool>(std::move(work));
            *where = QThread::currentThread();
            reply.success(ChannelMap{{"n", n}, {"onWorker", onWorker}});
        };
        job(&worker, &order, &replyThread, n, reply).then([] {});
    });
    auto all = [&]() -> QCoro::Task<std::vector<ChannelResult>> {
        std::vector<QCoro::Task<ChannelResult>> calls;
        for (int i = 0; i < 5; ++i) {
            calls.push_back(bus.invokeMethod(ChannelSide::host, "t/slow", "m", i));
        }
        std::vector<ChannelResult> out;
        for (auto& c : calls) {
            out.push_back(co_await std::move(c));
        }
        co_return out;
    };
    auto results = runTask(all());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i].value.map()->integer("n"), i);
        EXPECT_TRUE(results[i].value.map()->boolOr("onWorker", false));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(replyThread, QThread::currentThread());

    // An exception of the job reaches the awaiting coroutine.
    auto failing = worker.run<int>([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
}

namespace {

struct FakeStream : StreamHandler {
    int listens = 0;
    int cancels = 0;
    EventSink sink;
    std::optional<ChannelError> listenError;
    std::optional<ChannelError> onListen(const ChannelValue&, EventSink s) override
    {
        ++listens;
        sink = s;
        return listenError;
    }
    std::optional<ChannelError> onCancel(const ChannelValue&) override
    {
        ++cancels;
        return std::nullopt;
    }
};

} // namespace

// The handler starts with the first listener and stops with the last; every
// listener hears every event sent while it listens, never inside the send.
TEST(ChannelBus, EventChannelStartsAtFirstListenerAndStopsAtLast)
{
    ChannelBus bus;
    FakeStream stream;
    bus.setStreamHandler("t/events", &stream);
    std::vector<ChannelValue> a;
    std::vector<ChannelValue> b;
    auto subA = bus.listen("t/events", [&](const ChannelEvent& e) { a.push_back(e.value); });
    auto subB = bus.listen("t/events", [&](const ChannelEvent& e) { b.push_back(e.value); });
    EXPECT_EQ(stream.listens, 0); // queued
    drain();
    EXPECT_EQ(stream.listens, 1);

    stream.sink.success(ChannelMap{{"event", "sleep"}});
    EXPECT_TRUE(a.empty());
    drain();
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 1u);

    subA.cancel();
    drain();
    EXPECT_EQ(stream.cancels, 0);
    stream.sink.success(2);
    drain();
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 2u);

    // An event in flight when the last listener leaves is dropped.
    stream.sink.success(3);
    subB.cancel();
    EXPECT_FALSE(stream.sink.isActive());
    drain();
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(stream.cancels, 1);

    // Listening again starts the handler again, once.
    auto subC = bus.listen("t/events", [](const ChannelEvent&) {});
    auto subD = bus.listen("t/events", [](const ChannelEvent&) {});
    drain();
    EXPECT_EQ(stream.listens, 2);
    subC = EventSubscription();
    subD.cancel();
    drain();
    EXPECT_EQ(stream.cancels, 2);

    // Listen and cancel within one turn starts nothing.
    bus.listen("t/events", [](const ChannelEvent&) {}).cancel();
    drain();
    EXPECT_EQ(stream.listens, 2);
}

TEST(ChannelBus, EventChannelWithoutHandlerOrWithListenError)
{
    ChannelBus bus;
    std::vector<ChannelEvent::Kind> kinds;
    auto sub = bus.listen("t/nobody", [&](const ChannelEvent& e) { kinds.push_back(e.kind); });
    drain();
    EXPECT_EQ(kinds, std::vector<ChannelEvent::Kind>{ChannelEvent::Kind::noHandler});
    EXPECT_EQ(bus.listenerCount("t/nobody"), 0);

    FakeStream refusing;
    refusing.listenError = ChannelError{"unsupported", std::nullopt, {}};
    bus.setStreamHandler("t/refuse", &refusing);
    std::vector<ChannelEvent> events;
    auto sub2 = bus.listen("t/refuse", [&](const ChannelEvent& e) { events.push_back(e); });
    drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChannelEvent::Kind::error);
    EXPECT_EQ(events[0].error.code, "unsupported");
    EXPECT_FALSE(refusing.sink.isActive());
}
