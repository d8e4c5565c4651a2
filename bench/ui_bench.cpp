// The painted list over 100,000 rows of mixed heights: one frame painted at
// a scroll position, and one scroll step with its frame; beside them the
// floor, a bare Qt widget painting the same number of rectangles into the
// same image. A frame should stay under 4 ms.

#include "bench_smoke.h"
#include "ui/painted_list.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace quorvell;

class BenchRows : public PaintedListModel {
public:
    explicit BenchRows(int n)
    {
        std::mt19937 rng(17);
        const double heights[] = {44, 44, 44, 64, 64, 96, 240};
        for (int i = 0; i < n; ++i) {
            _keys.push_back(QString::number(i));
            _heights.push_back(heights[rng() % 7]);
        }
    }
    int rowCount() const override { return static_cast<int>(_keys.size()); }
    QString rowKey(int row) const override { return _keys[static_cast<size_t>(row)]; }
    double measureRow(int row, double) const override { return _heights[static_cast<size_t>(row)]; }
    void paintRow(QPainter& p, int row, const QRectF& rect, const PaintedRowState& state) const override
    {
        p.fillRect(rect.adjusted(0, 0, 0, -1), state.hovered ? QColor(40, 40, 48) : QColor(28, 28, 32));
        p.setPen(Qt::white);
        p.drawText(rect.adjusted(12, 0, -12, 0), Qt::AlignVCenter, _keys[static_cast<size_t>(row)]);
    }

private:
    std::vector<QString> _keys;
    std::vector<double> _heights;
};

// The floor: a plain widget drawing the same rows, without a model or list.
class BareRows : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        for (int y = 0; y < height(); y += 54) {
            p.fillRect(QRect(0, y, width(), 53), QColor(28, 28, 32));
            p.setPen(Qt::white);
            p.drawText(QRect(12, y, width() - 24, 53), Qt::AlignVCenter, QString::number(y));
        }
    }
};

constexpr int kRows = 100'000;

void BM_BareWidgetFrame(benchmark::State& state)
{
    BareRows bare;
    bare.resize(400, 800);
    QImage frame(400, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        bare.render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
}
BENCHMARK(BM_BareWidgetFrame)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(2000));

void BM_PaintedListFrame100k(benchmark::State& state)
{
    BenchRows rows(static_cast<int>(bench::scaled(kRows)));
    PaintedList list;
    list.resize(400, 800);
    list.setModel(&rows);
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum() / 2);
    QImage frame(400, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        list.viewport()->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
}
BENCHMARK(BM_PaintedListFrame100k)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(2000));

void BM_PaintedListScrollStep100k(benchmark::State& state)
{
    BenchRows rows(static_cast<int>(bench::scaled(kRows)));
    PaintedList list;
    list.resize(400, 800);
    list.setModel(&rows);
    auto* bar = list.verticalScrollBar();
    QImage frame(400, 800, QImage::Format_ARGB32_Premultiplied);
    int value = 0;
    for (auto _ : state) {
        value = (value + 40) % std::max(1, bar->maximum());
        bar->setValue(value);
        list.viewport()->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
}
BENCHMARK(BM_PaintedListScrollStep100k)->Unit(benchmark::kMicrosecond)->Iterations(bench::iterationsOr(2000));

void BM_PaintedListReload100k(benchmark::State& state)
{
    BenchRows rows(static_cast<int>(bench::scaled(kRows)));
    PaintedList list;
    list.resize(400, 800);
    list.setModel(&rows);
    for (auto _ : state) {
        list.reload(); // every height known: the anchor and the sums only
    }
}
BENCHMARK(BM_PaintedListReload100k)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(20));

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
