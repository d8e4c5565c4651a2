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
//
// QUORVELL_STARTUP_HOST_BINARY names another build of the program to start
// in place of this build's (to compare two builds against the same floor).
//
// QUORVELL_STARTUP_BREAKDOWN=1 prints where each child's resident memory is.
//
// QUORVELL_STARTUP_EVENTS=N starts the program on a profile whose store
// holds N events instead of a fresh one each time: the bench makes the store
// once through the application controller, in a home of its own, and every
// start of the program opens it. The store's key is kept in the keychain, so
// this needs a Secret Service with an unlocked collection, for example:
//   dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock
//     --components=secrets >/dev/null; exec xvfb-run -a startup_bench'
#include "bench_smoke.h"

#include "app/app_controller.h"
#include "core/async.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/sql_database.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int kFirstPaintBoundMs = 30'000;
constexpr int kIdleSettleMs = 1'500;
constexpr int64_t kSeedBoundMs = 300'000;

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

// The variables that place a program's files under `home`.
std::vector<std::pair<QString, QString>> homeVariables(const QString& home)
{
    const QDir dir(home);
    return {{QStringLiteral("HOME"), home}, {QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data"))},
        {QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config"))},
        {QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache"))},
        {QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run"))}};
}

void prepareHome(const QString& home)
{
    const QString runDir = QDir(home).filePath(QStringLiteral("run"));
    QDir().mkpath(runDir);
    QFile::setPermissions(runDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Makes the store of a profile under `home` through the application
// controller (this process takes that home for the time), with `events`
// events in 200 conversations. False when the store could not be opened.
bool seedStore(const QString& home, int events)
{
    prepareHome(home);
    // The program's names place its files.
    const QString appName = QCoreApplication::applicationName();
    const QString orgName = QCoreApplication::organizationName();
    QCoreApplication::setApplicationName(QStringLiteral("Quorvell"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvell"));
    std::vector<std::pair<QByteArray, QByteArray>> saved;
    for (const auto& [name, value] : homeVariables(home)) {
        saved.emplace_back(name.toUtf8(), qgetenv(name.toUtf8().constData()));
        qputenv(name.toUtf8().constData(), value.toUtf8());
    }
    bool seeded = false;
    {
        quorvell::RuntimeContext ctx;
        auto controller = std::make_unique<quorvell::AppController>(ctx);
        const bool started
            = QCoro::waitFor(quorvell::awaitWithTimeout(ctx.scheduler(), controller->init(), kSeedBoundMs));
        if (started && controller->db() != nullptr) {
            QCoro::waitFor(controller->db()->runInTransaction([events](quorvell::AppDb::Txn& txn) {
                quorvell::SqlDatabase& db = txn.db();
                auto st = db.prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                                     "created_at_ms, payload_event_id) VALUES(?, ?, 'msg', 'peer', ?, ?, ?);");
                const QString body = QString(160, QLatin1Char('A'));
                for (int i = 0; i < events; ++i) {
                    st.reset();
                    const QString id = QStringLiteral("ev-%1").arg(i);
                    st.bindAll(
                        id, QStringLiteral("peer-%1").arg(i % 200), body, static_cast<int64_t>(1'000'000 + i), id);
                    st.run();
                }
            }));
            seeded = true;
        }
        QCoro::waitFor(quorvell::awaitWithTimeout(ctx.scheduler(), controller->dispose(), kSeedBoundMs));
        controller.reset();
    }
    QCoreApplication::setApplicationName(appName);
    QCoreApplication::setOrganizationName(orgName);
    for (const auto& [name, value] : saved) {
        if (value.isNull()) {
            qunsetenv(name.constData());
        } else {
            qputenv(name.constData(), value);
        }
    }
    return seeded;
}

// Where a process's resident memory is: the largest mappings by resident
// size, files by name, anonymous memory together.
void printResidentBreakdown(qint64 pid)
{
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly)) {
        return;
    }
    std::map<std::string, std::pair<double, double>> byName; // resident, private and written
    std::string current;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() >= 5 && parts[0].contains('-') && !parts[0].endsWith(':')) {
            current = parts.size() >= 6 ? parts[5].split('/').last().toStdString() : std::string("[anonymous]");
        } else if (line.startsWith("Rss:") && parts.size() >= 2) {
            byName[current].first += parts[1].toDouble() / 1024.0;
        } else if (line.startsWith("Private_Dirty:") && parts.size() >= 2) {
            byName[current].second += parts[1].toDouble() / 1024.0;
        }
    }
    std::vector<std::tuple<double, double, std::string>> sorted;
    for (const auto& [name, mib] : byName) {
        sorted.emplace_back(mib.first, mib.second, name);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < std::min<size_t>(sorted.size(), 20); ++i) {
        const auto& [resident, dirty, name] = sorted[i];
        std::printf("    %7.2f MiB (%5.2f private, written)  %s\n", resident, dirty, name.c_str());
    }
}

// One start of `binary` in `home` (a fresh one of its own when empty).
std::optional<Sample> runOnce(const QString& binary, const QString& home = QString())
{
    QTemporaryDir fresh;
    const QString dir = home.isEmpty() ? fresh.path() : home;
    prepareHome(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : homeVariables(dir)) {
        env.insert(name, value);
    }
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
            out += child.readAll();
        }
        sample->residentMiB = residentMiB(child.processId()).value_or(0);
        if (qEnvironmentVariableIsSet("QUORVELL_STARTUP_BREAKDOWN")) {
            std::printf("resident memory of %s:\n", qPrintable(QFileInfo(binary).fileName()));
            printResidentBreakdown(child.processId());
        }
        // A profile's store must really be open when the memory is read.
        if (!home.isEmpty() && !out.contains("event=startup.db_open")) {
            std::fprintf(stderr, "%s did not open its store:\n%s\n", qPrintable(binary), out.right(4000).constData());
            sample.reset();
        }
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
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    const int rounds = quorvell::bench::smokeRun() ? 1
                                                   : std::max(1,
                                                       qEnvironmentVariableIntValue("QUORVELL_STARTUP_ROUNDS") > 0
                                                           ? qEnvironmentVariableIntValue("QUORVELL_STARTUP_ROUNDS")
                                                           : 15);
    // The profile every start of the program opens, when it has events.
    const int asked = qEnvironmentVariableIntValue("QUORVELL_STARTUP_EVENTS");
    const int events = asked > 0 ? int(quorvell::bench::scaled(asked)) : 0;
    QTemporaryDir seededHome;
    QString profileHome;
    if (events > 0) {
        QElapsedTimer seeding;
        seeding.start();
        if (!seedStore(seededHome.path(), events)) {
            std::fprintf(stderr, "the store could not be made: is there an unlocked keychain?\n");
            return 1;
        }
        profileHome = seededHome.path();
        std::printf("store of %d events made in %.1f s\n", events, double(seeding.elapsed()) / 1000.0);
    }
    const QString hostBinary = qEnvironmentVariableIsEmpty("QUORVELL_STARTUP_HOST_BINARY")
        ? QStringLiteral(QUORVELL_HOST_BINARY)
        : qEnvironmentVariable("QUORVELL_STARTUP_HOST_BINARY");
    std::vector<double> barePaint, appPaint, bareMem, appMem;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which goes first, so neither always follows the other.
        std::optional<Sample> bare, host;
        if (i % 2 == 0) {
            bare = runOnce(QStringLiteral(QUORVELL_BARE_WINDOW_BINARY));
            host = runOnce(hostBinary, profileHome);
        } else {
            host = runOnce(hostBinary, profileHome);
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
