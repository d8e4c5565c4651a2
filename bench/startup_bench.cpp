// Start to first paint and idle resident memory of the host program beside a
// bare Qt window, each started as a child process, the two alternating so that
// a change in the machine's load falls on both. Each child reports its first
// painted frame on its log ("event=startup.first_paint"); the time is taken
// from just before the process is started to that line. The resident memory
// is read from /proc after both have idled for the same time.
//
// Runs against the display it is given (Xvfb through xvfb-run, for example),
// or the offscreen platform when there is none. QUORVELL_STARTUP_ROUNDS sets
// the number of alternating rounds (15).
#include "bench_smoke.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kFirstPaintBoundMs = 30'000;
constexpr int kIdleSettleMs = 1'500;

struct Sample {
    double firstPaintMs = 0;
    double residentMiB = 0;
};

std::optional<double> residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            const QByteArray kb = line.mid(6).trimmed().split(' ').value(0);
            return kb.toDouble() / 1024.0;
        }
    }
    return std::nullopt;
}

// One start of `binary` in a fresh home of its own.
std::optional<Sample> runOnce(const QString& binary)
{
    QTemporaryDir home;
    const QString runDir = home.filePath(QStringLiteral("run"));
    QDir().mkpath(runDir);
    QFile::setPermissions(runDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runDir);
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")) && env.value(QStringLiteral("DISPLAY")).isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    child.start(binary, {});
    std::optional<Sample> sample;
    if (child.waitForStarted(kFirstPaintBoundMs)) {
        while (clock.elapsed() < kFirstPaintBoundMs && child.state() == QProcess::Running) {
            child.waitForReadyRead(50);
            out += child.readAll();
            if (out.contains("event=startup.first_paint")) {
                sample = Sample{static_cast<double>(clock.nsecsElapsed()) / 1e6, 0};
                break;
            }
        }
    }
    if (sample) {
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < kIdleSettleMs) {
            child.waitForReadyRead(50);
            child.readAll();
        }
        sample->residentMiB = residentMiB(child.processId()).value_or(0);
    } else {
        std::fprintf(stderr, "%s did not paint:\n%s\n", qPrintable(binary), out.right(4000).constData());
    }
    child.kill();
    child.waitForFinished(5'000);
    return sample;
}

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

void printRow(const char* what, const char* unit, const std::vector<double>& bare, const std::vector<double>& app)
{
    const Spread b = spreadOf(bare);
    const Spread a = spreadOf(app);
    std::printf("%-22s bare %8.1f %s (%.1f-%.1f)   app %8.1f %s (%.1f-%.1f)   ratio of medians %.2fx\n", what, b.median,
        unit, b.low, b.high, a.median, unit, a.low, a.high, b.median > 0 ? a.median / b.median : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    // Accepts the options every benchmark program is run with.
    benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);
    const int rounds = quorvell::bench::smokeRun() ? 1
                                                   : std::max(1,
                                                       qEnvironmentVariableIntValue("QUORVELL_STARTUP_ROUNDS") > 0
                                                           ? qEnvironmentVariableIntValue("QUORVELL_STARTUP_ROUNDS")
                                                           : 15);
    std::vector<double> barePaint, appPaint, bareMem, appMem;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which goes first, so neither always follows the other.
        std::optional<Sample> bare, host;
        if (i % 2 == 0) {
            bare = runOnce(QStringLiteral(QUORVELL_BARE_WINDOW_BINARY));
            host = runOnce(QStringLiteral(QUORVELL_HOST_BINARY));
        } else {
            host = runOnce(QStringLiteral(QUORVELL_HOST_BINARY));
            bare = runOnce(QStringLiteral(QUORVELL_BARE_WINDOW_BINARY));
        }
        if (!bare || !host) {
            return 1;
        }
        std::printf("round %2d  first paint: bare %7.1f ms  app %7.1f ms   resident: bare %6.1f MiB  app %6.1f MiB\n",
            i + 1, bare->firstPaintMs, host->firstPaintMs, bare->residentMiB, host->residentMiB);
        std::fflush(stdout);
        barePaint.push_back(bare->firstPaintMs);
        appPaint.push_back(host->firstPaintMs);
        bareMem.push_back(bare->residentMiB);
        appMem.push_back(host->residentMiB);
        ratios.push_back(host->firstPaintMs / bare->firstPaintMs);
    }
    std::printf("\n%d rounds\n", rounds);
    printRow("start to first paint", "ms ", barePaint, appPaint);
    printRow("idle resident memory", "MiB", bareMem, appMem);
    const Spread r = spreadOf(ratios);
    std::printf("first paint, per-round ratio: median %.2fx (%.2f-%.2f)\n", r.median, r.low, r.high);
    return 0;
}
