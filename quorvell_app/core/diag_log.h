#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvell {

class Clock;

// Fields of one diagnostic event, in the caller's order. Values: null
// (QVariant()), bool, integers, double or text. Pass an enumeration as its
// member name (toText()), identifiers through DiagLog::pfx().
using DiagFields = std::vector<std::pair<QString, QVariant>>;

// Where finished log lines go: (tag, line). Installed per runtime; the
// desktop diagnostics file log and tests replace the default console sink.
using DiagSink = std::function<void(const QString& tag, const QString& line)>;

// Writes one "[OP] event=" line: the trimmed event name, then " key=value"
// for every field whose key is not blank and value not null or blank, with
// runs of white space in values replaced by "_". Hands the line to callLog.
QString formatOpLine(const QString& eventName, const DiagFields& fields);

// Keeps only "[OP] " lines, drops that prefix, redacts sdp/candidate/nonce/
// signature and *id values, folds line breaks and cuts at 240 characters.
// Returns the empty text for a line that is not kept.
QString scrubCallLogLine(const QString& line);

// The one structured diagnostic event log. One instance per runtime (owned by
// RuntimeContext) so that each runtime has its own rate buckets.
class DiagLog {
public:
    static constexpr int kBucketCapacity = 30;
    static constexpr size_t kMaxBuckets = 256;
    static constexpr const char* kTag = "Qvl/Diag";

    explicit DiagLog(const Clock& clock);

    // Records that something happened in `area`; rate-limited per area+name,
    // secret-looking fields dropped, key-like values masked. Never throws.
    void event(const QString& area, const QString& name, const DiagFields& fields = {});

    // Structured operation line under `tag` (the writer event() uses).
    void callOpLog(const QString& tag, const QString& eventName, const DiagFields& fields);
    // Scrubs and writes one line; lines not starting with "[OP] " are dropped.
    void callLog(const QString& tag, const QString& line);

    void setSink(DiagSink sink);

    // Log-safe short form of an identifier: hyphens dropped, first 8 chars.
    static QString pfx(const QVariant& value);
    static QString pfx(const QString& value) { return pfx(QVariant(value)); }
    static QString pfx(const char* value) { return pfx(QVariant(QString::fromUtf8(value))); }

    // Exposed for tests of the field rules.
    static bool isForbiddenKey(const QString& key);
    static QVariant sanitizeValue(const QVariant& value);
    static bool looksBase64(const QString& text);

private:
    struct Bucket {
        int64_t tokens;
        int64_t lastRefillMs;
        uint64_t insertedSeq; // ties in eviction go to the later inserted
    };
    bool _allow(const std::string& key);
    static std::string toStdKey(const QString& area, const QString& name);

    const Clock& _clock;
    std::unordered_map<std::string, Bucket> _buckets;
    uint64_t _nextSeq = 0;
    DiagSink _sink;
};

} // namespace quorvell
