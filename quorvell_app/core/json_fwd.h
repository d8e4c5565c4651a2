#pragma once

// The Json type for headers that only name it in declarations: they leave the
// full JSON header to the sources that work with values.

#include <nlohmann/json_fwd.hpp>

namespace quorvell {

// Every JSON that goes on the wire or to disk keeps its key order.
using Json = nlohmann::ordered_json;

} // namespace quorvell
