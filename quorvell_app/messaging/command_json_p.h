#pragma once

// Helpers the command builders of this folder share.

#include "core/json.h"
#include "core/text.h"

#include <QString>

#include <string>

namespace quorvell::command_json {

inline std::string utf8(const QString& s)
{
    return toStd(s);
}

// A payload object carrying the format version 1.
inline Json versioned()
{
    Json o = Json::object();
    o["v"] = 1;
    return o;
}

} // namespace quorvell::command_json
