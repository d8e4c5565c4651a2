#pragma once

// Helpers shared by the sources of the peer commands service.

#include "core/json.h"

#include <QString>

#include <optional>

namespace quorvell::peer_commands_p {

inline QString jsonText(const Json& object, const char* key)
{
    const Json* value = json::member(object, key);
    if (!value || !value->is_string()) {
        return QString();
    }
    return QString::fromStdString(value->get<std::string>());
}

// A whole number from a number (truncated) or a numeric text, else 0.
inline int64_t jsonWholeNumber(const Json& object, const char* key)
{
    const Json* value = json::member(object, key);
    if (!value) {
        return 0;
    }
    if (const std::optional<int64_t> n = json::truncatedInt(*value)) {
        return *n;
    }
    if (value->is_string()) {
        bool ok = false;
        const qlonglong n = QString::fromStdString(value->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

inline std::optional<QString> nonEmptyText(const QString& text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

inline constexpr char kPinsKeyPrefix[] = "chat_pinned_messages_v1_";
inline constexpr char kPinsRevKeyPrefix[] = "chat_pins_rev_v1_";
inline constexpr char kPinsSentKeyPrefix[] = "chat_pins_sent_v1:";
inline constexpr char kEditedKeyPrefix[] = "edited_v1:";
inline constexpr int kEditedLimit = 2000;

} // namespace quorvell::peer_commands_p
