#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvell {

// Typed key-value preferences (bool, int, double, text, list of texts) kept
// in one JSON file that is replaced atomically on every write. Types are kept
// as written: an int stays an int, a double a double.
//
// The ordinary interface (get*/set*/remove/clear/keys) prefixes every key with
// keyPrefix(); the raw interface (raw*) sees the file's keys as they are, the
// same whatever prefix is in force. Thread-safe.
class PreferencesStore {
public:
    static constexpr const char* kDefaultPrefix = "quorvell.";

    // Loads `filePath` (a missing or unreadable file is an empty store; an
    // unreadable one is kept aside as filePath + ".corrupt").
    explicit PreferencesStore(QString filePath, QString defaultPrefix = QString::fromLatin1(kDefaultPrefix));

    QString filePath() const { return _path; }
    QString defaultPrefix() const { return _defaultPrefix; }
    QString keyPrefix() const;
    // Changes the ordinary interface's prefix. Refused (returns false) once
    // the ordinary interface has been used, as a later change would split
    // the keys between two prefixes mid-run.
    bool setKeyPrefix(const QString& prefix);

    std::optional<bool> getBool(const QString& key) const;
    std::optional<int64_t> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    bool containsKey(const QString& key) const;

    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, int64_t value);
    bool setDouble(const QString& key, double value);
    bool setString(const QString& key, const QString& value);
    bool setStringList(const QString& key, const QStringList& value);
    bool remove(const QString& key);
    // Keys (without prefix) that start with the current prefix.
    QStringList keys() const;
    // Removes every key under the current prefix, except keys that start with
    // one of `keepPrefixes` (full stored names).
    bool clear(const QStringList& keepPrefixes = {});

    // Raw interface: full stored names, no prefix added.
    std::optional<Json> rawGet(const QString& fullKey) const;
    bool rawSet(const QString& fullKey, const Json& value);
    bool rawRemove(const QString& fullKey);
    QStringList rawKeys() const;
    // Removes every stored key beginning with `prefix` except those beginning
    // with one of `keepPrefixes`. Returns false when the file can't be written.
    bool rawClearPrefix(const QString& prefix, const QStringList& keepPrefixes = {});

    // Everything as stored, device-only secrets included: never export it as
    // it is (exportablePreferences in backup/ drops what must stay here).
    Json snapshot() const;

private:
    std::optional<Json> _get(const QString& key) const;
    bool _set(const QString& key, Json value);
    bool _flushLocked();
    void _touchOrdinary() const;

    QString _path;
    QString _defaultPrefix;
    QString _prefix;
    mutable bool _ordinaryUsed = false;
    mutable std::mutex _mutex;
    Json _data;
};

} // namespace quorvell
