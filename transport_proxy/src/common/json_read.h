// Strict JSON reading for the library's records: members given twice are kept
// (so each reader decides whether that is an error), nesting is bounded and
// numbers must be integers of the requested width.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt {

using Json = nlohmann::ordered_json;

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int kMaxJsonDepth = 128;

// Parses a whole text (only white space may follow the value). Objects keep
// repeated member names in document order. Throws ReadError.
Json parseKeepingDuplicates(std::string_view text);

// The members of one object, looked up by exact name. Names not listed are
// skipped; a listed name given twice is refused.
class Members {
public:
    Members(const Json& object, std::initializer_list<std::string_view> known, std::string_view what);
    const Json* get(std::string_view name) const;
    const Json& required(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }

private:
    std::string _what;
    std::vector<std::pair<std::string, const Json*>> _found;
};

std::string readString(const Json& j, std::string_view what);
bool readBool(const Json& j, std::string_view what);
std::uint64_t readU64(const Json& j, std::string_view what, std::uint64_t max = UINT64_MAX);
std::int64_t readI64(const Json& j, std::string_view what);

// A map of strings refusing repeated names: "repeated key `name`".
std::map<std::string, std::string> uniqueKeys(const Json& object);

// Compact writing (no white space between tokens); invalid UTF-8 is replaced.
std::string writeCompact(const Json& j);

} // namespace brisolt
