#include "models/json_values.h"

#include <cmath>
#include <limits>

namespace quorvell::jsonv {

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

const Json* member(const Json& obj, std::string_view key)
{
    if (!obj.is_object()) {
        return nullptr;
    }
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

} // namespace quorvell::jsonv
