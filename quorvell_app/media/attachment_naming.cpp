#include "media/attachment_naming.h"

#include "core/path_provider.h"
#include "media/attachment_format.h"
#include "media/media_dirs.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <unordered_map>

namespace quorvell {

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");

const std::unordered_map<QString, QString>& extensionToMime()
{
    static const std::unordered_map<QString, QString> table{
        {".apk", "application/vnd.android.package-archive"},
        {".zip", "application/zip"},
        {".rar", "application/vnd.rar"},
        {".7z", "application/x-7z-compressed"},
        {".gz", "application/gzip"},
        {".tar", "application/x-tar"},
        {".pdf", "application/pdf"},
        {".txt", "text/plain"},
        {".csv", "text/csv"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".html", "text/html"},
        {".htm", "text/html"},
        {".md", "text/markdown"},
        {".rtf", "application/rtf"},
        {".epub", "application/epub+zip"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".heic", "image/heic"},
        {".bmp", "image/bmp"},
        {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},
        {".mkv", "video/x-matroska"},
        {".webm", "video/webm"},
        {".avi", "video/x-msvideo"},
        {".m4v", "video/x-m4v"},
        {".3gp", "video/3gpp"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/opus"},
        {".flac", "audio/flac"},
        {".wma", "audio/x-ms-wma"},
        {".amr", "audio/amr"},
        {".dmg", "application/x-apple-diskimage"},
        {".exe", "application/x-msdownload"},
        {".iso", "application/x-iso9660-image"},
        {".deb", "application/vnd.debian.binary-package"},
    };
    return table;
}

const std::unordered_map<QString, QString>& mimeToExtension()
{
    static const std::unordered_map<QString, QString> table{
        {"image/jpeg", ".jpg"},
        {"image/jpg", ".jpg"},
        {"image/png", ".png"},
        {"image/webp", ".webp"},
        {"image/gif", ".gif"},
        {"image/heic", ".heic"},
        {"image/heif", ".heif"},
        {"image/bmp", ".bmp"},
        {"image/tiff", ".tiff"},
        {"image/svg+xml", ".svg"},
        {"image/x-icon", ".ico"},
        {"image/avif", ".avif"},
        {"video/mp4", ".mp4"},
        {"video/quicktime", ".mov"},
        {"video/x-matroska", ".mkv"},
        {"video/webm", ".webm"},
        {"video/x-msvideo", ".avi"},
        {"video/x-m4v", ".m4v"},
        {"video/3gpp", ".3gp"},
        {"video/mpeg", ".mpeg"},
        {"video/x-flv", ".flv"},
        {"audio/mpeg", ".mp3"},
        {"audio/mp4", ".m4a"},
        {"audio/aac", ".aac"},
        {"audio/wav", ".wav"},
        {"audio/x-wav", ".wav"},
        {"audio/ogg", ".ogg"},
        {"audio/opus", ".opus"},
        {"audio/flac", ".flac"},
        {"audio/x-flac", ".flac"},
        {"audio/x-ms-wma", ".wma"},
        {"audio/amr", ".amr"},
        {"audio/midi", ".mid"},
        {"application/pdf", ".pdf"},
        {"text/plain", ".txt"},
        {"text/csv", ".csv"},
        {"text/html", ".html"},
        {"text/markdown", ".md"},
        {"text/xml", ".xml"},
        {"application/xml", ".xml"},
        {"application/json", ".json"},
        {"application/rtf", ".rtf"},
        {"application/epub+zip", ".epub"},
        {"application/msword", ".doc"},
        {"application/vnd.ms-excel", ".xls"},
        {"application/vnd.ms-powerpoint", ".ppt"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
        {"application/vnd.oasis.opendocument.text", ".odt"},
        {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
        {"application/zip", ".zip"},
        {"application/x-zip-compressed", ".zip"},
        {"application/gzip", ".gz"},
        {"application/x-tar", ".tar"},
        {"application/x-7z-compressed", ".7z"},
        {"application/vnd.rar", ".rar"},
        {"application/x-rar-compressed", ".rar"},
        {"application/vnd.android.package-archive", ".apk"},
        {"application/x-apple-diskimage", ".dmg"},
        {"application/x-msdownload", ".exe"},
        {"application/x-iso9660-image", ".iso"},
        {"application/vnd.debian.binary-package", ".deb"},
        {"application/x-rpm", ".rpm"},
    };
    return table;
}

// ".ext" of the last path segment, or empty (no dot, or only a leading one).
QString extensionOf(const QString& name)
{
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString segment = name.mid(slash + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? segment.mid(dot) : QString();
}

bool isBidiControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The longest prefix of `text` of at most maxBytes UTF-8 bytes, never
// splitting a surrogate pair.
QString utf8Prefix(const QString& text, int maxBytes)
{
    int bytes = 0;
    qsizetype units = 0;
    while (units < text.size()) {
        const char16_t c = text[units].unicode();
        qsizetype step = 1;
        int size = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (QChar::isHighSurrogate(c) && units + 1 < text.size() && QChar::isLowSurrogate(text[units + 1].unicode())) {
            step = 2;
            size = 4;
        }
        if (bytes + size > maxBytes) {
            break;
        }
        bytes += size;
        units += step;
    }
    return text.left(units);
}

// Cuts at `units` UTF-16 units without leaving half a surrogate pair.
QString unitPrefix(const QString& text, qsizetype units)
{
    if (units > 0 && units < text.size() && text[units - 1].isHighSurrogate()) {
        --units;
    }
    return text.left(units);
}

} // namespace

QString normalizeMime(const QString& mime)
{
    QString m = mime.trimmed().toLower();
    const qsizetype semi = m.indexOf(QLatin1Char(';'));
    if (semi >= 0) {
        m = m.left(semi);
    }
    return m.trimmed();
}

bool _isMeaningfulMime(const QString& mime)
{
    const QString m = mime.trimmed().toLower();
    return !m.isEmpty() && m.contains(QLatin1Char('/')) && m != kOctetStream
        && m != QStringLiteral("binary/octet-stream");
}

QString attachmentMimeFor(const std::optional<QString>& name, const std::optional<QString>& mime)
{
    const QString given = normalizeMime(mime.value_or(QString()));
    if (_isMeaningfulMime(given)) {
        return given;
    }
    const auto& table = extensionToMime();
    const auto hit = table.find(attachmentExtensionFor(name, std::nullopt));
    return hit != table.end() ? hit->second : kOctetStream;
}

std::optional<QString> attachmentMimeForOrNull(const std::optional<QString>& name)
{
    QString mime = attachmentMimeFor(name);
    if (mime == kOctetStream) {
        return std::nullopt;
    }
    return mime;
}

QString attachmentExtensionFor(const std::optional<QString>& name, const std::optional<QString>& mime)
{
    const QString ext = extensionOf(sanitizeAttachmentFileName(name.value_or(QString())));
    if (ext.size() >= 2 && ext.size() <= 12) {
        return ext.toLower();
    }
    const auto& table = mimeToExtension();
    const auto hit = table.find(normalizeMime(mime.value_or(QString())));
    return hit != table.end() ? hit->second : QString();
}

QString sanitizeAttachmentFileName(const QString& raw)
{
    QString name = raw.trimmed();
    if (name.isEmpty()) {
        return {};
    }
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(slash + 1);
    QString kept;
    kept.reserve(name.size());
    for (const QChar ch : std::as_const(name)) {
        const char16_t c = ch.unicode();
        // Bidi controls would let "photo<RLO>gpj.exe" show as "photoexe.jpg".
        if (c <= 0x1F || c == 0x7F || isBidiControl(c)) {
            continue;
        }
        switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            kept += QLatin1Char('_');
            break;
        default:
            kept += ch;
        }
    }
    name = kept.trimmed();
    if (name == QStringLiteral(".") || name == QStringLiteral("..")) {
        return {};
    }
    if (name.size() > kAttachmentNameMaxUnits) {
        const QString ext = extensionOf(name);
        const QString stem = name.left(name.size() - ext.size());
        name = unitPrefix(stem, std::max<qsizetype>(kAttachmentNameMaxUnits - ext.size(), 1)) + ext;
    }
    if (name.toUtf8().size() > kAttachmentNameMaxBytes) {
        const QString ext = extensionOf(name);
        const int extBytes = static_cast<int>(ext.toUtf8().size());
        if (extBytes < kAttachmentNameMaxBytes) {
            const QString stem = name.left(name.size() - ext.size());
            name = utf8Prefix(stem, kAttachmentNameMaxBytes - extBytes) + ext;
        } else {
            name = utf8Prefix(name, kAttachmentNameMaxBytes);
        }
    }
    return name;
}

QString attachmentExportFileName(
    int64_t createdAtMs, const std::optional<QString>& name, const QString& prefix, const std::optional<QString>& mime)
{
    const QString fallbackExt = attachmentExtensionFor(name, mime);
    const QString clean = sanitizeAttachmentFileName(name.value_or(QString()));
    if (!clean.isEmpty()) {
        if (!extensionOf(clean).isEmpty() || fallbackExt.isEmpty()) {
            return clean;
        }
        // Appending may push a long name past the limits again.
        return sanitizeAttachmentFileName(clean + fallbackExt);
    }
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(createdAtMs).toLocalTime();
    const QDate d = at.date();
    const QTime t = at.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return prefix + QLatin1Char('_') + QString::number(d.year()) + two(d.month()) + two(d.day()) + QLatin1Char('_')
        + two(t.hour()) + two(t.minute()) + two(t.second()) + fallbackExt;
}

void _pruneExportCopies(const QString& folder, int64_t nowMs)
{
    QDir dir(folder);
    if (!dir.exists()) {
        return;
    }
    const QFileInfoList entries
        = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.lastModified().toMSecsSinceEpoch() > nowMs - kExportCopyMaxAgeMs) {
            continue;
        }
        if (entry.isDir() && !entry.isSymLink()) {
            QDir(entry.filePath()).removeRecursively();
        } else {
            QFile::remove(entry.filePath());
        }
    }
}

QCoro::Task<QString> prepareAttachmentFileForExport(const PathProvider& paths, int64_t createdAtMs,
    std::optional<QString> name, std::optional<QString> mime, QString cachedFile)
{
    const QString exportName = attachmentExportFileName(createdAtMs, name, QStringLiteral("file"), mime);
    if (exportName.isEmpty() || exportName == QFileInfo(cachedFile).fileName()) {
        co_return cachedFile;
    }
    const QString folder = mediaWorkSubdirectory(paths, QString::fromLatin1(kExportFolderName));
    if (folder.isEmpty()) {
        throw AttachmentFileError("cannot create the export folder");
    }
    _pruneExportCopies(folder, QDateTime::currentMSecsSinceEpoch());
    // Each copy gets a folder of its own, so two exports never collide.
    auto micros
        = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    QString sub;
    for (;; ++micros) {
        sub = folder + QLatin1Char('/') + QString::number(micros, 36);
        if (QDir().mkdir(sub)) {
            break;
        }
        if (!QFileInfo::exists(sub)) {
            throw AttachmentFileError("cannot create the export copy's folder");
        }
    }
    const QString copy = sub + QLatin1Char('/') + exportName;
    if (!QFile::copy(cachedFile, copy)) {
        throw AttachmentFileError("cannot copy the attachment for export");
    }
    co_return copy;
}

} // namespace quorvell
