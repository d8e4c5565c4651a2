#include "core/diag_log.h"

#include "core/clock.h"
#include "core/text.h"

#include <QRegularExpression>

#include <cstdio>

namespace quorvell {

namespace {

const QString kOpPrefix = QStringLiteral("[OP] ");

bool isPassThrough(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Microseconds to milliseconds, rounded towards negative infinity.
int64_t floorMs(int64_t us)
{
    return us / 1000 - ((us % 1000 != 0) && (us < 0));
}

QString collapseWhitespace(const QString& s)
{
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    QString out = s;
    out.replace(ws, QStringLiteral("_"));
    return out;
}

} // namespace

QString formatOpLine(const QString& eventName, const DiagFields& fields)
{
    QString line = kOpPrefix + QStringLiteral("event=") + eventName.trimmed();
    for (const auto& [rawKey, value] : fields) {
        const QString key = rawKey.trimmed();
        if (key.isEmpty() || value.isNull() || !value.isValid()) {
            continue;
        }
        const QString text = value.toString().trimmed();
        if (text.isEmpty()) {
            continue;
        }
        line += QLatin1Char(' ') + key + QLatin1Char('=') + collapseWhitespace(text);
    }
    return line;
}

QString scrubCallLogLine(const QString& line)
{
    if (!line.startsWith(kOpPrefix)) {
        return {};
    }
    QString out = line.mid(kOpPrefix.size());
    // Values that identify a person, a device or a session, or carry call
    // setup details, never reach a log line.
    static const QRegularExpression sensitive(
        QStringLiteral("(?<![A-Za-z_])(sdp|candidate|nonce|signature|[A-Za-z_]*id)=[^ ,;]*"),
        QRegularExpression::CaseInsensitiveOption);
    out.replace(sensitive, QStringLiteral("\\1=<redacted>"));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (out.size() > 240) {
        out = out.left(240) + QChar(0x2026);
    }
    return out;
}

DiagLog::DiagLog(const Clock& clock)
    : _clock(clock)
{
}

void DiagLog::setSink(DiagSink sink)
{
    _sink = std::move(sink);
}

bool DiagLog::isForbiddenKey(const QString& key)
{
    static const QStringList forbidden = {
        QStringLiteral("text"),
        QStringLiteral("body"),
        QStringLiteral("plaintext"),
        QStringLiteral("payload"),
        QStringLiteral("message"),
        QStringLiteral("msg_text"),
        QStringLiteral("token"),
        QStringLiteral("fcm_token"),
        QStringLiteral("apns_token"),
        QStringLiteral("auth"),
        QStringLiteral("authorization"),
        QStringLiteral("password"),
        QStringLiteral("secret"),
        QStringLiteral("key"),
        QStringLiteral("private_key"),
        QStringLiteral("priv_key"),
    };
    const QString k = key.toLower();
    return forbidden.contains(k) || k.endsWith(QStringLiteral("_secret")) || k.endsWith(QStringLiteral("_key"))
        || k.contains(QStringLiteral("plaintext"));
}

bool DiagLog::looksBase64(const QString& text)
{
    if (text.size() < 24) {
        return false;
    }
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+'
            || u == '/' || u == '_' || u == '=' || u == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

QVariant DiagLog::sanitizeValue(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) {
        return QVariant();
    }
    if (isPassThrough(value)) {
        return value;
    }
    QString text = value.toString();
    const qsizetype n = text.size();
    if (n > 16 && looksBase64(text)) {
        return QStringLiteral("<b64:%1>").arg(n);
    }
    if (n > 120) {
        text = text.left(117) + QStringLiteral("...");
    }
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

QString DiagLog::pfx(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) {
        return {};
    }
    QString text = value.toString();
    text.remove(QLatin1Char('-'));
    return text.left(8);
}

bool DiagLog::_allow(const std::string& key)
{
    const int64_t now = floorMs(_clock.nowUs());
    auto it = _buckets.find(key);
    if (it == _buckets.end()) {
        if (_buckets.size() >= kMaxBuckets) {
            // The bucket refilled longest ago goes; among equals, the one
            // inserted last.
            auto victim = _buckets.begin();
            for (auto b = _buckets.begin(); b != _buckets.end(); ++b) {
                const bool older = b->second.lastRefillMs < victim->second.lastRefillMs;
                const bool tieLater = b->second.lastRefillMs == victim->second.lastRefillMs
                    && b->second.insertedSeq > victim->second.insertedSeq;
                if (older || tieLater) {
                    victim = b;
                }
            }
            _buckets.erase(victim);
        }
        it = _buckets.emplace(key, Bucket{kBucketCapacity, now, _nextSeq++}).first;
    } else {
        Bucket& bucket = it->second;
        const int64_t elapsed = now - bucket.lastRefillMs;
        if (elapsed >= 1000) {
            bucket.tokens = std::clamp<int64_t>(bucket.tokens + elapsed / 1000, 0, kBucketCapacity);
            bucket.lastRefillMs = now;
        }
    }
    Bucket& bucket = it->second;
    if (bucket.tokens <= 0) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

void DiagLog::event(const QString& area, const QString& name, const DiagFields& fields)
{
    if (area.isEmpty() || name.isEmpty()) {
        return;
    }
    if (!_allow(toStdKey(area, name))) {
        return;
    }
    DiagFields clean;
    for (const auto& [rawKey, value] : fields) {
        const QString key = rawKey.trimmed();
        if (key.isEmpty() || isForbiddenKey(key)) {
            continue;
        }
        QVariant v = sanitizeValue(value);
        bool replaced = false;
        for (auto& existing : clean) {
            if (existing.first == key) {
                existing.second = v;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            clean.emplace_back(key, std::move(v));
        }
    }
    callOpLog(QString::fromLatin1(kTag), area + QLatin1Char('.') + name, clean);
}

std::string DiagLog::toStdKey(const QString& area, const QString& name)
{
    return toStd(area + QLatin1Char('|') + name);
}

void DiagLog::callOpLog(const QString& tag, const QString& eventName, const DiagFields& fields)
{
    try {
        callLog(tag, formatOpLine(eventName, fields));
    } catch (...) {
        // Logging never fails its caller.
    }
}

void DiagLog::callLog(const QString& tag, const QString& line)
{
    const QString scrubbed = scrubCallLogLine(line);
    if (scrubbed.isEmpty()) {
        return;
    }
    if (_sink) {
        _sink(tag, scrubbed);
        return;
    }
    const QByteArray out = (QLatin1Char('[') + tag + QStringLiteral("] ") + scrubbed + QLatin1Char('\n')).toUtf8();
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stderr);
}

} // namespace quorvell
