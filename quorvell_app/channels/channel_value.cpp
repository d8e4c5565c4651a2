#include "channels/channel_value.h"

#include <QStringList>

namespace quorvell {

ChannelMap::ChannelMap(std::initializer_list<Entry> entries)
{
    for (const auto& e : entries) {
        insert(e.first, e.second);
    }
}

void ChannelMap::insert(const QString& key, ChannelValue value)
{
    for (auto& e : _entries) {
        if (e.first == key) {
            e.second = std::move(value);
            return;
        }
    }
    _entries.emplace_back(key, std::move(value));
}

const ChannelValue* ChannelMap::find(const QString& key) const
{
    for (const auto& e : _entries) {
        if (e.first == key) {
            return &e.second;
        }
    }
    return nullptr;
}

std::vector<QString> ChannelMap::keys() const
{
    std::vector<QString> out;
    out.reserve(_entries.size());
    for (const auto& e : _entries) {
        out.push_back(e.first);
    }
    return out;
}

bool ChannelMap::boolOr(const QString& key, bool fallback) const
{
    const auto* v = find(key);
    return v != nullptr ? v->toBool().value_or(fallback) : fallback;
}

std::optional<QString> ChannelMap::text(const QString& key) const
{
    const auto* v = find(key);
    return v != nullptr ? v->toText() : std::nullopt;
}

QString ChannelMap::textOr(const QString& key, const QString& fallback) const
{
    return text(key).value_or(fallback);
}

std::optional<int64_t> ChannelMap::integer(const QString& key) const
{
    const auto* v = find(key);
    return v != nullptr ? v->toInteger() : std::nullopt;
}

std::optional<double> ChannelMap::number(const QString& key) const
{
    const auto* v = find(key);
    return v != nullptr ? v->toNumber() : std::nullopt;
}

double ChannelMap::numberOr(const QString& key, double fallback) const
{
    return number(key).value_or(fallback);
}

bool ChannelMap::operator==(const ChannelMap& other) const
{
    return _entries == other._entries;
}

std::optional<bool> ChannelValue::toBool() const
{
    if (const auto* v = std::get_if<bool>(&_v)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<int64_t> ChannelValue::toInteger() const
{
    if (const auto* v = std::get_if<int64_t>(&_v)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<double> ChannelValue::toReal() const
{
    if (const auto* v = std::get_if<double>(&_v)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<double> ChannelValue::toNumber() const
{
    if (const auto* v = std::get_if<int64_t>(&_v)) {
        return static_cast<double>(*v);
    }
    return toReal();
}

std::optional<QString> ChannelValue::toText() const
{
    if (const auto* v = std::get_if<QString>(&_v)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<QByteArray> ChannelValue::toBytes() const
{
    if (const auto* v = std::get_if<QByteArray>(&_v)) {
        return *v;
    }
    return std::nullopt;
}

QString ChannelValue::debugText() const
{
    switch (type()) {
    case Type::null:
        return QStringLiteral("null");
    case Type::boolean:
        return *toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::integer:
        return QString::number(*toInteger());
    case Type::real: {
        QString s = QString::number(*toReal(), 'g', 17);
        if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && !s.contains(QLatin1Char('n'))) {
            s += QStringLiteral(".0");
        }
        return s;
    }
    case Type::text:
        return QLatin1Char('"') + *toText() + QLatin1Char('"');
    case Type::bytes:
        return QStringLiteral("bytes(%1)").arg(toBytes()->size());
    case Type::list: {
        QStringList parts;
        for (const auto& v : *list()) {
            parts << v.debugText();
        }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Type::map: {
        QStringList parts;
        for (const auto& [k, v] : map()->entries()) {
            parts << QLatin1Char('"') + k + QStringLiteral("\": ") + v.debugText();
        }
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    }
    return {};
}

} // namespace quorvell
