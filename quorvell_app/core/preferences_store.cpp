#include "core/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quorvell {

namespace {
bool startsWithAny(const std::string& key, const QStringList& prefixes)
{
    for (const QString& p : prefixes) {
        if (!p.isEmpty() && key.rfind(toStd(p), 0) == 0) {
            return true;
        }
    }
    return false;
}
} // namespace

PreferencesStore::PreferencesStore(QString filePath, QString defaultPrefix)
    : _path(std::move(filePath))
    , _defaultPrefix(std::move(defaultPrefix))
    , _prefix(_defaultPrefix)
    , _data(Json::object())
{
    QFile f(_path);
    if (!f.exists()) {
        return;
    }
    if (f.open(QIODevice::ReadOnly)) {
        auto parsed = parseJsonObject(f.readAll());
        f.close();
        if (parsed) {
            _data = std::move(*parsed);
            return;
        }
    }
    // Unreadable: keep the bytes for recovery instead of overwriting them.
    const QString aside = _path + QStringLiteral(".corrupt");
    QFile::remove(aside);
    QFile::rename(_path, aside);
}

QString PreferencesStore::keyPrefix() const
{
    std::lock_guard lock(_mutex);
    return _prefix;
}

bool PreferencesStore::setKeyPrefix(const QString& prefix)
{
    std::lock_guard lock(_mutex);
    if (_ordinaryUsed && prefix != _prefix) {
        return false;
    }
    _prefix = prefix;
    return true;
}

void PreferencesStore::_touchOrdinary() const
{
    _ordinaryUsed = true;
}

std::optional<Json> PreferencesStore::_get(const QString& key) const
{
    std::lock_guard lock(_mutex);
    _touchOrdinary();
    auto it = _data.find(toStd(_prefix + key));
    if (it == _data.end()) {
        return std::nullopt;
    }
    return *it;
}

bool PreferencesStore::_set(const QString& key, Json value)
{
    std::lock_guard lock(_mutex);
    _touchOrdinary();
    _data[toStd(_prefix + key)] = std::move(value);
    return _flushLocked();
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const
{
    auto v = _get(key);
    if (!v || !v->is_boolean()) {
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<int64_t> PreferencesStore::getInt(const QString& key) const
{
    auto v = _get(key);
    if (!v || !v->is_number_integer()) {
        return std::nullopt;
    }
    return v->get<int64_t>();
}

std::optional<double> PreferencesStore::getDouble(const QString& key) const
{
    auto v = _get(key);
    if (!v || !v->is_number()) {
        return std::nullopt;
    }
    return v->get<double>();
}

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    auto v = _get(key);
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    return toQString(v->get<std::string>());
}

std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const
{
    auto v = _get(key);
    if (!v || !v->is_array()) {
        return std::nullopt;
    }
    QStringList out;
    for (const auto& e : *v) {
        if (!e.is_string()) {
            return std::nullopt;
        }
        out << toQString(e.get<std::string>());
    }
    return out;
}

bool PreferencesStore::containsKey(const QString& key) const
{
    return _get(key).has_value();
}

bool PreferencesStore::setBool(const QString& key, bool value)
{
    return _set(key, Json(value));
}
bool PreferencesStore::setInt(const QString& key, int64_t value)
{
    return _set(key, Json(value));
}
bool PreferencesStore::setDouble(const QString& key, double value)
{
    return _set(key, Json(value));
}
bool PreferencesStore::setString(const QString& key, const QString& value)
{
    return _set(key, Json(toStd(value)));
}

bool PreferencesStore::setStringList(const QString& key, const QStringList& value)
{
    Json arr = Json::array();
    for (const QString& s : value) {
        arr.push_back(toStd(s));
    }
    return _set(key, std::move(arr));
}

bool PreferencesStore::remove(const QString& key)
{
    std::lock_guard lock(_mutex);
    _touchOrdinary();
    if (_data.erase(toStd(_prefix + key)) == 0) {
        return true;
    }
    return _flushLocked();
}

QStringList PreferencesStore::keys() const
{
    std::lock_guard lock(_mutex);
    _touchOrdinary();
    QStringList out;
    const std::string p = toStd(_prefix);
    for (auto it = _data.begin(); it != _data.end(); ++it) {
        if (it.key().rfind(p, 0) == 0) {
            out << toQString(it.key().substr(p.size()));
        }
    }
    return out;
}

bool PreferencesStore::clear(const QStringList& keepPrefixes)
{
    QString prefix;
    {
        std::lock_guard lock(_mutex);
        _touchOrdinary();
        prefix = _prefix;
    }
    return rawClearPrefix(prefix, keepPrefixes);
}

std::optional<Json> PreferencesStore::rawGet(const QString& fullKey) const
{
    std::lock_guard lock(_mutex);
    auto it = _data.find(toStd(fullKey));
    if (it == _data.end()) {
        return std::nullopt;
    }
    return *it;
}

bool PreferencesStore::rawSet(const QString& fullKey, const Json& value)
{
    std::lock_guard lock(_mutex);
    _data[toStd(fullKey)] = value;
    return _flushLocked();
}

bool PreferencesStore::rawRemove(const QString& fullKey)
{
    std::lock_guard lock(_mutex);
    if (_data.erase(toStd(fullKey)) == 0) {
        return true;
    }
    return _flushLocked();
}

QStringList PreferencesStore::rawKeys() const
{
    std::lock_guard lock(_mutex);
    QStringList out;
    for (auto it = _data.begin(); it != _data.end(); ++it) {
        out << toQString(it.key());
    }
    return out;
}

bool PreferencesStore::rawClearPrefix(const QString& prefix, const QStringList& keepPrefixes)
{
    std::lock_guard lock(_mutex);
    const std::string p = toStd(prefix);
    Json kept = Json::object();
    bool changed = false;
    for (auto it = _data.begin(); it != _data.end(); ++it) {
        if (it.key().rfind(p, 0) == 0 && !startsWithAny(it.key(), keepPrefixes)) {
            changed = true;
            continue;
        }
        kept[it.key()] = it.value();
    }
    if (!changed) {
        return true;
    }
    _data = std::move(kept);
    return _flushLocked();
}

Json PreferencesStore::snapshot() const
{
    std::lock_guard lock(_mutex);
    return _data;
}

bool PreferencesStore::_flushLocked()
{
    const QFileInfo info(_path);
    QDir().mkpath(info.absolutePath());
    QSaveFile f(_path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = dumpJsonBytes(_data);
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

} // namespace quorvell
