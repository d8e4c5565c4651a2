// A pass of the selector hub: 100 selectors, each a query over 10,000
// conversations, beside the same 100 queries called directly (the bare
// floor). And the cost of changes no selector follows: a thousand of them
// must start no query at all.
#include "bench_smoke.h"

#include "conversations/conversation_records.h"
#include "desktop_root/desktop_selector.h"
#include "support/test_runtime.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using namespace quorvell;

std::vector<Conversation> fakeConversations(int64_t count)
{
    std::vector<Conversation> list(static_cast<size_t>(count));
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].convoId = QStringLiteral("c%1").arg(i);
        list[i].unreadCount = static_cast<int64_t>(i % 7);
        if (i % 3 == 0) {
            list[i].peerProfileId = QStringLiteral("p%1").arg(i);
        }
    }
    return list;
}

// What a section's selector computes: the unread chats among its part.
int64_t unreadChats(const std::vector<Conversation>& list, size_t part)
{
    int64_t n = 0;
    for (size_t i = part; i < list.size(); i += 100) {
        n += (list[i].unreadCount > 0 && list[i].peerProfileId.has_value()) ? 1 : 0;
    }
    return n;
}

void BM_BareQueries100(benchmark::State& state)
{
    const auto list = fakeConversations(bench::scaled(10'000));
    for (auto _ : state) {
        int64_t total = 0;
        for (size_t part = 0; part < 100; ++part) {
            total += unreadChats(list, part);
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_BareQueries100)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(2'000));

void BM_HubPass100Selectors(benchmark::State& state)
{
    test::TestRuntime rt;
    const auto list = fakeConversations(bench::scaled(10'000));
    DesktopSelectorHub hub(rt.ctx.changes(), rt.ctx.scheduler());
    hub.start();
    std::vector<std::shared_ptr<DesktopSelector<int64_t>>> selectors;
    int64_t flip = 0;
    for (size_t part = 0; part < 100; ++part) {
        selectors.push_back(hub.select<int64_t>(
            0, [&list, &flip, part]() -> QCoro::Task<int64_t> { co_return unreadChats(list, part) + flip; }));
    }
    for (auto _ : state) {
        ++flip; // every result changes, so every selector publishes
        rt.ctx.changes().add(QStringLiteral("conversations"));
        QCoreApplication::processEvents();
        rt.advanceMs(DesktopSelectorHub::kCoalesceMs);
    }
    state.counters["ticks"] = static_cast<double>(hub.ticks());
}
BENCHMARK(BM_HubPass100Selectors)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(2'000));

void BM_ThousandChangesNoSelectorFollows(benchmark::State& state)
{
    test::TestRuntime rt;
    DesktopSelectorHub hub(rt.ctx.changes(), rt.ctx.scheduler());
    hub.start();
    int64_t queries = 0;
    auto open = hub.select<int64_t>(
        0, [&queries]() -> QCoro::Task<int64_t> { co_return ++queries; }, {}, {QStringLiteral("conversation:open")});
    rt.advanceMs(1);
    const int64_t before = queries;
    for (auto _ : state) {
        for (int i = 0; i < 1'000; ++i) {
            rt.ctx.changes().add(QStringLiteral("conversation"), QStringLiteral("other%1").arg(i));
        }
        QCoreApplication::processEvents();
        rt.advanceMs(DesktopSelectorHub::kCoalesceMs);
    }
    state.counters["queries_started"] = static_cast<double>(queries - before);
}
BENCHMARK(BM_ThousandChangesNoSelectorFollows)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(200));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
