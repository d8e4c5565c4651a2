#pragma once

// Runs Debian's ffmpeg and ffprobe as child processes: the program links
// nothing of FFmpeg, so its start-up pays nothing for it. Arguments go as a
// list (never through a shell) and every path is given with the "file:"
// protocol, so a name beginning with "-" or holding "|" or ":" is never read
// as an option or another protocol.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorvell {

// "file:" + the absolute path.
QString ffmpegFileArg(const QString& path);

// One background FFmpeg run: statistics (processed time) while it runs, a
// return code at the end, and a kill when stopped.
class FfmpegJob : public QObject {
    Q_OBJECT
public:
    using Stats = std::function<void(int64_t processedMs)>;
    FfmpegJob(const QString& program, const QStringList& arguments, Stats onStats, QObject* parent = nullptr);
    ~FfmpegJob() override;

    bool finished() const { return _finished; }
    // None when the program could not start or crashed.
    std::optional<int> returnCode() const { return _returnCode; }
    void cancel();

Q_SIGNALS:
    void done();

private:
    void _readProgress();

    std::unique_ptr<QProcess> _process;
    Stats _onStats;
    QByteArray _pending;
    bool _finished = false;
    std::optional<int> _returnCode;
};

class FfmpegRunner {
public:
    explicit FfmpegRunner(QString ffmpeg = QStringLiteral("ffmpeg"), QString ffprobe = QStringLiteral("ffprobe"));

    // Starts ffmpeg with "-hide_banner -nostdin -progress pipe:1 -nostats"
    // before the arguments.
    std::unique_ptr<FfmpegJob> start(const QStringList& arguments, FfmpegJob::Stats onStats = nullptr) const;
    // Runs to the end; the return code, none when it did not start or crashed.
    QCoro::Task<std::optional<int>> run(QStringList arguments) const;
    // The container's duration in ms, none when not available.
    QCoro::Task<std::optional<int64_t>> probeDurationMs(QString path) const;

    const QString& ffmpegProgram() const { return _ffmpeg; }

private:
    QString _ffmpeg;
    QString _ffprobe;
};

} // namespace quorvell
