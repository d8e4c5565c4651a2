#pragma once

// Configuration documents written inline in the tests, as JSON values.

#include "core/json.h"

#include <string_view>

namespace quorvell::test {

inline Json j(const char* text)
{
    return *parseJson(std::string_view(text));
}

} // namespace quorvell::test
