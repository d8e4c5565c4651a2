#include "diagnostics/identity_journal.h"

#include "core/path_provider.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quorvell {

namespace {

// Absent file: no lines. Lines are trimmed and blank ones dropped.
std::optional<QStringList> readLines(const QString& path)
{
    QFile f(path);
    if (!f.exists()) {
        return QStringList();
    }
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(f.readAll());
    QStringList out;
    for (const QString& piece : text.split(QLatin1Char('\n'))) {
        const QString t = piece.trimmed();
        if (!t.isEmpty()) {
            out << t;
        }
    }
    return out;
}

bool writeLines(const QString& path, const QStringList& lines)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Replaced as a whole, so a crash mid-write never leaves half a journal.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    const QByteArray bytes = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

} // namespace

QString IdentityJournal::_prefix(const QString& id)
{
    const QString t = id.trimmed();
    return t.size() <= 8 ? t : t.left(8);
}

QString IdentityJournal::_filePath(const PathProvider& paths)
{
    const QString dir = paths.applicationDocumentsDirectory();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(QString::fromLatin1(kFileName));
}

QCoro::Task<void> IdentityJournal::record(const PathProvider& paths, int64_t atMs,
    std::optional<QString> previousDeviceId, std::optional<QString> previousProfileId, QString reason, Json detail)
{
    try {
        Json line = Json::object();
        line["at_ms"] = atMs;
        line["reason"] = toStd(reason);
        if (previousProfileId && !previousProfileId->trimmed().isEmpty()) {
            line["prev_profile"] = toStd(_prefix(*previousProfileId));
        }
        if (previousDeviceId && !previousDeviceId->trimmed().isEmpty()) {
            line["prev_device"] = toStd(_prefix(*previousDeviceId));
        }
        if (detail.is_object()) {
            for (auto it = detail.begin(); it != detail.end(); ++it) {
                line[it.key()] = it.value();
            }
        }
        const QString path = _filePath(paths);
        if (path.isEmpty()) {
            co_return;
        }
        auto lines = readLines(path);
        if (!lines) {
            co_return;
        }
        lines->append(toQString(dumpJson(line)));
        while (lines->size() > kMaxLines) {
            lines->removeFirst();
        }
        writeLines(path, *lines);
    } catch (...) {
        // The journal is best effort: the caller is never told.
    }
    co_return;
}

QCoro::Task<void> IdentityJournal::recordProfileIdCleared(const PathProvider& paths, QString by,
    bool deviceIdClearedToo, int64_t atMs, std::optional<QString> previousDeviceId,
    std::optional<QString> previousProfileId)
{
    Json detail = Json::object();
    detail["by"] = toStd(by);
    detail["device_id_cleared_too"] = deviceIdClearedToo;
    co_await record(paths, atMs, std::move(previousDeviceId), std::move(previousProfileId),
        QStringLiteral("profile_id_cleared"), std::move(detail));
}

QCoro::Task<std::vector<Json>> IdentityJournal::read(const PathProvider& paths)
{
    std::vector<Json> events;
    try {
        const QString path = _filePath(paths);
        if (path.isEmpty()) {
            co_return events;
        }
        const auto lines = readLines(path);
        if (!lines) {
            co_return events;
        }
        for (const QString& l : *lines) {
            if (auto obj = parseJsonObject(l.toUtf8())) {
                events.push_back(std::move(*obj));
            }
        }
    } catch (...) {
        events.clear();
    }
    co_return events;
}

QString IdentityJournal::_summaryOf(const std::vector<Json>& events)
{
    if (events.empty()) {
        return QStringLiteral("identity_journal=empty");
    }
    QStringList out;
    out << QStringLiteral("identity_journal (%1):").arg(events.size());
    for (const Json& e : events) {
        QString time = QStringLiteral("?");
        auto at = e.find("at_ms");
        if (at != e.end() && at->is_number()) {
            const qint64 ms = at->is_number_integer() ? at->get<qint64>() : static_cast<qint64>(at->get<double>());
            if (ms > 0) {
                time = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime)
                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
            }
        }
        QString reason = QStringLiteral("null");
        auto r = e.find("reason");
        if (r != e.end() && !r->is_null()) {
            reason = r->is_string() ? toQString(r->get<std::string>()) : toQString(dumpJson(*r));
        }
        Json rest = e;
        rest.erase("at_ms");
        rest.erase("reason");
        const QString restText = rest.empty() ? QString() : toQString(dumpJson(rest));
        out << QStringLiteral("  ") + time + QLatin1Char(' ') + reason + QLatin1Char(' ') + restText;
    }
    return out.join(QLatin1Char('\n'));
}

QCoro::Task<QString> IdentityJournal::summarize(const PathProvider& paths)
{
    const std::vector<Json> events = co_await read(paths);
    co_return _summaryOf(events);
}

} // namespace quorvell
