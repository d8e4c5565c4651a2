#include "media/ffmpeg_runner.h"

#include <QFileInfo>

#include <qcoro/qcorosignal.h>

#include <chrono>
#include <cmath>

namespace quorvell {

namespace {

// Any job ends by itself or is stopped by its owner; this only bounds a
// wait nobody stops (a wedged child).
constexpr std::chrono::milliseconds kJobWaitBound{3 * 3600 * 1000};

QCoro::Task<void> waitDone(FfmpegJob* job)
{
    if (!job->finished()) {
        co_await qCoro(job, &FfmpegJob::done, kJobWaitBound);
    }
}

} // namespace

QString ffmpegFileArg(const QString& path)
{
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

FfmpegJob::FfmpegJob(const QString& program, const QStringList& arguments, Stats onStats, QObject* parent)
    : QObject(parent)
    , _process(std::make_unique<QProcess>())
    , _onStats(std::move(onStats))
{
    _process->setProcessChannelMode(QProcess::SeparateChannels);
    _process->setStandardErrorFile(QProcess::nullDevice());
    _process->setStandardInputFile(QProcess::nullDevice());
    connect(_process.get(), &QProcess::readyReadStandardOutput, this, &FfmpegJob::_readProgress);
    connect(_process.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (_finished) {
            return;
        }
        _readProgress();
        _finished = true;
        if (status == QProcess::NormalExit) {
            _returnCode = code;
        }
        Q_EMIT done();
    });
    connect(_process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && !_finished) {
            _finished = true;
            Q_EMIT done();
        }
    });
    _process->start(program, arguments);
}

FfmpegJob::~FfmpegJob()
{
    if (_process->state() != QProcess::NotRunning) {
        _process->disconnect(this);
        _process->kill();
        _process->waitForFinished(2000);
    }
}

void FfmpegJob::cancel()
{
    if (_process->state() != QProcess::NotRunning) {
        _process->kill();
    }
}

void FfmpegJob::_readProgress()
{
    _pending += _process->readAllStandardOutput();
    qsizetype nl = 0;
    while ((nl = _pending.indexOf('\n')) >= 0) {
        const QByteArray line = _pending.left(nl).trimmed();
        _pending.remove(0, nl + 1);
        // "out_time_us" is in microseconds ("out_time_ms" too, despite its name).
        if (line.startsWith("out_time_us=") && _onStats) {
            bool ok = false;
            const qint64 us = line.mid(12).toLongLong(&ok);
            _onStats(ok && us > 0 ? us / 1000 : 0);
        } else if (line.startsWith("progress=") && _onStats) {
            _onStats(0);
        }
    }
}

FfmpegRunner::FfmpegRunner(QString ffmpeg, QString ffprobe)
    : _ffmpeg(std::move(ffmpeg))
    , _ffprobe(std::move(ffprobe))
{
}

std::unique_ptr<FfmpegJob> FfmpegRunner::start(const QStringList& arguments, FfmpegJob::Stats onStats) const
{
    QStringList full{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-progress"),
        QStringLiteral("pipe:1"), QStringLiteral("-nostats")};
    full += arguments;
    return std::make_unique<FfmpegJob>(_ffmpeg, full, std::move(onStats));
}

QCoro::Task<std::optional<int>> FfmpegRunner::run(QStringList arguments) const
{
    auto job = start(arguments);
    co_await waitDone(job.get());
    co_return job->returnCode();
}

QCoro::Task<std::optional<int64_t>> FfmpegRunner::probeDurationMs(QString path) const
{
    QProcess probe;
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.start(_ffprobe,
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("format=duration"), QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"),
            ffmpegFileArg(path)});
    if (!probe.waitForStarted(5000)) {
        co_return std::nullopt;
    }
    if (probe.state() != QProcess::NotRunning) {
        co_await qCoro(&probe, &QProcess::finished, std::chrono::milliseconds(30'000));
    }
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(2000);
        co_return std::nullopt;
    }
    bool ok = false;
    const double seconds = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toDouble(&ok);
    if (!ok || !(seconds > 0)) {
        co_return std::nullopt;
    }
    co_return static_cast<int64_t>(std::llround(seconds * 1000));
}

} // namespace quorvell
