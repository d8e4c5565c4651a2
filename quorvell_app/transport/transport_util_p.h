#pragma once

// Small helpers that several of this folder's source files share.

#include "core/json.h"
#include "transport/http_message.h"
#include "transport/relay_json.h"

#include <QString>

#include <optional>
#include <string>

namespace quorvell::transport_util {

inline std::string u8(const QString& s)
{
    return s.toStdString();
}

inline bool ok2xx(int status)
{
    return status >= 200 && status < 300;
}

inline bool ok2xx(const HttpResponse& r)
{
    return ok2xx(r.status);
}

// A text member, trimmed; none when missing or not a text.
inline std::optional<QString> trimmedText(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

// A member of a relay record, as the relay's readers take it.
inline const Json* m(const Json& obj, const char* key)
{
    return relayMember(obj, key);
}

// A text member of a catalogue record; empty when missing or not a text.
inline QString text(const Json& obj, const char* key)
{
    return _jsonString(relayMember(obj, key));
}

} // namespace quorvell::transport_util
