#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvell {

// A room system event as the formatter reads it.
struct RoomSystemEventFields {
    QString action;
    QString text; // the line as the sender formatted it
    std::optional<QString> actorProfileId;
    std::optional<QString> actorDisplayName;
    std::optional<QString> targetProfileId;
    std::optional<QString> targetDisplayName;
    QStringList changedKeys;
};

// "en", "de", "es", "fr", "pt", "pt_BR", "ru" or "uk" for a locale text
// (hyphens count as underscores; anything else is "en").
QString roomLocaleTagFromString(const QString& locale);

// The event's line for one reader, in one of eight languages: the reader's
// own actions and what concerns the reader speak of "You". Never fails: an
// unknown action gives the stored text, then "System message".
QString formatSystemEventText(const RoomSystemEventFields& event, bool russian,
    const std::optional<QString>& readerProfileId, const std::optional<QString>& localeTag = std::nullopt);

} // namespace quorvell
