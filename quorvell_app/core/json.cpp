#include "core/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvell {

bool jsonNestingWithin(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // the escaped character never ends the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            // A stray closer is the parser's syntax error; it never lowers the
            // count below the outermost level.
            depth = depth > 0 ? depth - 1 : 0;
            break;
        default:
            break;
        }
    }
    return true;
}

std::optional<Json> parseJson(std::string_view text)
{
    if (!jsonNestingWithin(text)) {
        return std::nullopt;
    }
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        return std::nullopt;
    }
    return j;
}

std::optional<Json> parseJson(const QByteArray& text)
{
    return parseJson(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

std::optional<Json> parseJsonObject(std::string_view text)
{
    auto j = parseJson(text);
    if (!j || !j->is_object()) {
        return std::nullopt;
    }
    return j;
}

std::optional<Json> parseJsonObject(const QByteArray& text)
{
    return parseJsonObject(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

Json parseJsonOrThrow(std::string_view text)
{
    if (!jsonNestingWithin(text)) {
        throw Json::parse_error::create(
            101, 0, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    }
    return Json::parse(text.begin(), text.end());
}

Json parseJsonOrThrow(const QByteArray& text)
{
    return parseJsonOrThrow(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

std::string dumpJson(const Json& j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray dumpJsonBytes(const Json& j)
{
    const std::string s = dumpJson(j);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

namespace json {

const Json* member(const Json& obj, std::string_view key)
{
    if (!obj.is_object()) {
        return nullptr;
    }
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<int64_t> truncatedInt(const Json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<uint64_t>();
            return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(u);
        }
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) {
            return std::nullopt;
        }
        // 2^63 is exactly representable; anything at or beyond it clamps.
        if (d >= 9223372036854775808.0) {
            return std::numeric_limits<int64_t>::max();
        }
        if (d <= -9223372036854775808.0) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(std::trunc(d));
    }
    return std::nullopt;
}

namespace {
std::optional<int64_t> parseDecimal(const std::string& raw)
{
    size_t b = 0;
    size_t e = raw.size();
    while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) {
        --e;
    }
    if (b == e) {
        return std::nullopt;
    }
    const std::string s = raw.substr(b, e - b);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<int64_t>(v);
}
} // namespace

std::optional<std::string> strictString(const Json& obj, std::string_view key)
{
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<int64_t> strictInt(const Json& obj, std::string_view key)
{
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number_integer()) {
        return std::nullopt;
    }
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
}

std::optional<bool> strictBool(const Json& obj, std::string_view key)
{
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_boolean()) {
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<double> strictNumber(const Json& obj, std::string_view key)
{
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number()) {
        return std::nullopt;
    }
    return v->get<double>();
}

const Json* strictObject(const Json& obj, std::string_view key)
{
    const Json* v = member(obj, key);
    return (v != nullptr && v->is_object()) ? v : nullptr;
}

const Json* strictArray(const Json& obj, std::string_view key)
{
    const Json* v = member(obj, key);
    return (v != nullptr && v->is_array()) ? v : nullptr;
}

std::string lenientString(const Json& obj, std::string_view key, std::string fallback)
{
    const Json* v = member(obj, key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_string()) {
        return v->get<std::string>();
    }
    if (v->is_number() || v->is_boolean()) {
        return v->dump();
    }
    return fallback;
}

int64_t lenientInt(const Json& obj, std::string_view key, int64_t fallback)
{
    const Json* v = member(obj, key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_number_integer()) {
        if (auto i = strictInt(obj, key)) {
            return *i;
        }
        return fallback;
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
            return fallback;
        }
        return static_cast<int64_t>(d);
    }
    if (v->is_string()) {
        return parseDecimal(v->get<std::string>()).value_or(fallback);
    }
    return fallback;
}

bool lenientBool(const Json& obj, std::string_view key, bool fallback)
{
    const Json* v = member(obj, key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_boolean()) {
        return v->get<bool>();
    }
    if (v->is_number()) {
        return v->get<double>() != 0.0;
    }
    if (v->is_string()) {
        const auto s = v->get<std::string>();
        if (s == "true" || s == "1") {
            return true;
        }
        if (s == "false" || s == "0") {
            return false;
        }
    }
    return fallback;
}

double lenientNumber(const Json& obj, std::string_view key, double fallback)
{
    const Json* v = member(obj, key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_number()) {
        const double d = v->get<double>();
        return std::isfinite(d) ? d : fallback;
    }
    if (v->is_string()) {
        const auto s = v->get<std::string>();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (end != s.c_str() && *end == '\0' && std::isfinite(d)) {
            return d;
        }
    }
    return fallback;
}

std::vector<std::string> lenientStringList(const Json& obj, std::string_view key)
{
    std::vector<std::string> out;
    const Json* v = strictArray(obj, key);
    if (v == nullptr) {
        return out;
    }
    for (const auto& e : *v) {
        if (e.is_string()) {
            out.push_back(e.get<std::string>());
        }
    }
    return out;
}

} // namespace json
} // namespace quorvell
