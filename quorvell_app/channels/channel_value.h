#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvell {

class ChannelValue;
using ChannelList = std::vector<ChannelValue>;

// A map from text keys to values that keeps its keys in insertion order
// (replies such as the updater's status map list their keys in a fixed order).
class ChannelMap {
public:
    using Entry = std::pair<QString, ChannelValue>;
    ChannelMap() = default;
    ChannelMap(std::initializer_list<Entry> entries);

    // Sets key to value; an existing key keeps its place.
    void insert(const QString& key, ChannelValue value);
    bool contains(const QString& key) const { return find(key) != nullptr; }
    // The value under key, or nullptr.
    const ChannelValue* find(const QString& key) const;
    // Defined below ChannelValue: a member body that touches an entry needs
    // the complete type (clang instantiates the pair right there).
    size_t size() const;
    bool empty() const;
    const std::vector<Entry>& entries() const { return _entries; }
    std::vector<QString> keys() const;

    // Typed reads: a missing key or a value of another type gives the default.
    bool boolOr(const QString& key, bool fallback) const;
    std::optional<QString> text(const QString& key) const;
    QString textOr(const QString& key, const QString& fallback) const;
    // Integers only (a real is "not a whole number").
    std::optional<int64_t> integer(const QString& key) const;
    // An integer or a real, as a real.
    std::optional<double> number(const QString& key) const;
    double numberOr(const QString& key, double fallback) const;

    bool operator==(const ChannelMap& other) const;

private:
    std::vector<Entry> _entries;
};

// One value passed on a named channel: null, bool, 64-bit integer, double,
// text, bytes, list or map. Integers and reals stay apart: 3 and 3.0 are
// different values of different types. Nothing is serialised on the way.
class ChannelValue {
public:
    enum class Type { null, boolean, integer, real, text, bytes, list, map };

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) { }
    ChannelValue(bool v)
        : _v(v)
    {
    }
    ChannelValue(int v)
        : _v(int64_t(v))
    {
    }
    ChannelValue(long v)
        : _v(int64_t(v))
    {
    }
    ChannelValue(long long v)
        : _v(int64_t(v))
    {
    }
    ChannelValue(double v)
        : _v(v)
    {
    }
    ChannelValue(QString v)
        : _v(std::move(v))
    {
    }
    ChannelValue(const char* v)
        : _v(QString::fromUtf8(v))
    {
    }
    ChannelValue(QByteArray v)
        : _v(std::move(v))
    {
    }
    ChannelValue(ChannelList v)
        : _v(std::move(v))
    {
    }
    ChannelValue(ChannelMap v)
        : _v(std::move(v))
    {
    }

    Type type() const { return static_cast<Type>(_v.index()); }
    bool isNull() const { return type() == Type::null; }
    bool isBool() const { return type() == Type::boolean; }
    bool isInteger() const { return type() == Type::integer; }
    bool isReal() const { return type() == Type::real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isText() const { return type() == Type::text; }
    bool isBytes() const { return type() == Type::bytes; }
    bool isList() const { return type() == Type::list; }
    bool isMap() const { return type() == Type::map; }

    std::optional<bool> toBool() const;
    std::optional<int64_t> toInteger() const;
    std::optional<double> toReal() const;
    // An integer or a real, as a real.
    std::optional<double> toNumber() const;
    std::optional<QString> toText() const;
    std::optional<QByteArray> toBytes() const;
    // nullptr unless the value is a list / a map.
    const ChannelList* list() const { return std::get_if<ChannelList>(&_v); }
    const ChannelMap* map() const { return std::get_if<ChannelMap>(&_v); }

    bool operator==(const ChannelValue& other) const { return _v == other._v; }
    bool operator!=(const ChannelValue& other) const { return !(*this == other); }

    // Short readable form for logs and test failures.
    QString debugText() const;

private:
    std::variant<std::monostate, bool, int64_t, double, QString, QByteArray, ChannelList, ChannelMap> _v;
};

inline size_t ChannelMap::size() const
{
    return _entries.size();
}

inline bool ChannelMap::empty() const
{
    return _entries.empty();
}

} // namespace quorvell
