#include "common/json_read.h"

#include <limits>

namespace brisolt {
namespace {

using ObjectVector = std::vector<std::pair<const std::string, Json>>;

// Builds an ordered_json tree without merging repeated object members.
class KeepDuplicatesSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit KeepDuplicatesSax(Json& root)
        : _root(root)
    {
    }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { throw ReadError("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& name)
    {
        auto* obj = _stack.back()->get_ptr<Json::object_t*>();
        auto& vec = static_cast<ObjectVector&>(*obj);
        vec.emplace_back(std::move(name), Json());
        _pendingKey = &vec.back().second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
    {
        throw ReadError("JSON syntax at " + std::to_string(position) + ": " + ex.what());
    }

private:
    Json* slot()
    {
        if (_stack.empty()) {
            return &_root;
        }
        Json* top = _stack.back();
        if (top->is_array()) {
            top->get_ptr<Json::array_t*>()->emplace_back();
            return &top->get_ptr<Json::array_t*>()->back();
        }
        Json* s = _pendingKey;
        _pendingKey = nullptr;
        return s;
    }
    bool put(Json&& v)
    {
        Json* s = slot();
        *s = std::move(v);
        return true;
    }
    bool open(Json&& v)
    {
        if (static_cast<int>(_stack.size()) >= kMaxJsonDepth) {
            throw ReadError("JSON nested too deeply");
        }
        Json* s = slot();
        *s = std::move(v);
        _stack.push_back(s);
        return true;
    }
    bool close()
    {
        _stack.pop_back();
        return true;
    }

    Json& _root;
    std::vector<Json*> _stack;
    Json* _pendingKey = nullptr;
};

} // namespace

Json parseKeepingDuplicates(std::string_view text)
{
    Json root;
    KeepDuplicatesSax sax(root);
    try {
        Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const ReadError&) {
        throw;
    } catch (const std::exception& e) {
        throw ReadError(e.what());
    }
    return root;
}

Members::Members(const Json& object, std::initializer_list<std::string_view> known, std::string_view what)
    : _what(what)
{
    if (!object.is_object()) {
        throw ReadError(_what + ": expected an object");
    }
    for (const auto& [name, value] : object.items()) {
        bool isKnown = false;
        for (auto k : known) {
            if (k == name) {
                isKnown = true;
                break;
            }
        }
        if (!isKnown) {
            continue;
        }
        if (get(name) != nullptr) {
            throw ReadError(_what + ": duplicate field `" + name + "`");
        }
        _found.emplace_back(name, &value);
    }
}

const Json* Members::get(std::string_view name) const
{
    for (const auto& [n, v] : _found) {
        if (n == name) {
            return v;
        }
    }
    return nullptr;
}

const Json& Members::required(std::string_view name) const
{
    const Json* v = get(name);
    if (v == nullptr) {
        throw ReadError(_what + ": missing field `" + std::string(name) + "`");
    }
    return *v;
}

std::string readString(const Json& j, std::string_view what)
{
    if (!j.is_string()) {
        throw ReadError(std::string(what) + ": expected a string");
    }
    return j.get<std::string>();
}

bool readBool(const Json& j, std::string_view what)
{
    if (!j.is_boolean()) {
        throw ReadError(std::string(what) + ": expected a boolean");
    }
    return j.get<bool>();
}

std::uint64_t readU64(const Json& j, std::string_view what, std::uint64_t max)
{
    std::uint64_t v = 0;
    if (j.is_number_unsigned()) {
        v = j.get<std::uint64_t>();
    } else if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
        v = static_cast<std::uint64_t>(j.get<std::int64_t>());
    } else {
        throw ReadError(std::string(what) + ": expected an unsigned integer");
    }
    if (v > max) {
        throw ReadError(std::string(what) + ": out of range");
    }
    return v;
}

std::int64_t readI64(const Json& j, std::string_view what)
{
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw ReadError(std::string(what) + ": out of range");
        }
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) {
        return j.get<std::int64_t>();
    }
    throw ReadError(std::string(what) + ": expected an integer");
}

std::map<std::string, std::string> uniqueKeys(const Json& object)
{
    if (!object.is_object()) {
        throw ReadError("a map of strings without repeated keys");
    }
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : object.items()) {
        if (out.count(name) != 0) {
            throw ReadError("repeated key `" + name + "`");
        }
        out.emplace(name, readString(value, "a map of strings without repeated keys"));
    }
    return out;
}

std::string writeCompact(const Json& j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace brisolt
