#pragma once

// Command texts as the builders write them, for the command tests: a prefix
// followed by the base64 of the JSON, and the JSON read back as compact text.

#include "core/base64.h"
#include "core/json.h"
#include "messaging/command_text.h"

#include <QString>

#include <string>

namespace quorvell::test {

inline QString cmd(const char* prefix, const std::string& json, B64 variant = B64::url)
{
    return QLatin1StringView(prefix) + QString::fromLatin1(b64Encode(QByteArray::fromStdString(json), variant));
}

// The JSON a builder wrote, as compact text (key order visible).
inline std::string payloadOf(const QString& text, const char* prefix)
{
    const auto obj = decodeCommandPayload(text, prefix);
    return obj ? dumpJson(*obj) : std::string("(none)");
}

} // namespace quorvell::test
