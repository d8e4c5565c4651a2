// The shell's relayout for one divider move (the list divider dragged by a
// pixel: widths, panes and the list and thread split placed again), beside
// the floor of a bare Qt widget with the same children resized. It should
// stay under 2 ms.

#include "bench_smoke.h"
#include "core/scheduler.h"
#include "shell/desktop_shell.h"
#include "ui/frame_clock.h"
#include "ui/image_cache.h"
#include "ui/reduced_motion.h"
#include "ui/ui_environment.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace {

using namespace quorvell;

void BM_BareWidgetRelayout(benchmark::State& state)
{
    QWidget root;
    root.resize(1280, 800);
    QWidget* panes[3] = {new QWidget(&root), new QWidget(&root), new QWidget(&root)};
    int x = 320;
    for (auto _ : state) {
        x = x == 320 ? 321 : 320;
        panes[0]->setGeometry(0, 48, x, 752);
        panes[1]->setGeometry(x + 1, 48, 1280 - x - 340, 752);
        panes[2]->setGeometry(1280 - 330, 48, 330, 752);
    }
}
BENCHMARK(BM_BareWidgetRelayout)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(5000));

void BM_ShellDividerMove(benchmark::State& state)
{
    ManualScheduler scheduler;
    FrameClock clock(scheduler);
    ReducedMotion motion(false);
    ImageCache images(8 << 20);
    QWidget window;
    scope::provide(&window, kUiEnvironment, UiEnvironment{&scheduler, &clock, &motion, &images});
    DesktopShell::Config config;
    config.sectionBuilder = [](DesktopSection, const DesktopShellApi& api) -> QWidget* {
        return new ListThreadSplit(api, new QWidget, new QWidget);
    };
    config.detailsBuilder = [](DesktopSection, const DesktopShellApi&) -> QWidget* { return new QWidget; };
    auto* shellPtr = new DesktopShell(config, scheduler, nullptr, &window);
    DesktopShell& shell = *shellPtr;
    window.resize(1280, 800);
    shell.resize(1280, 800);
    shell.state()._setDetails(true);
    double step = 1;
    for (auto _ : state) {
        step = -step;
        shell.state()._dragList(step);
    }
}
BENCHMARK(BM_ShellDividerMove)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(5000));

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
