#pragma once

// The rules the settings service applies to the interface settings it stores:
// which preset and wallpaper ids are valid, how older ids are rewritten, the
// wallpaper animation modes. The theme, bubble-style and wallpaper catalogues
// belong to the appearance settings; until they are in the tree the built-in
// catalogue below knows the ids this build ships.

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

namespace quorvell {

enum class ChatWallpaperAnimMode { continuous, onEnter, tap, off };
// The member name ("continuous", "onEnter", "tap", "off").
QString toText(ChatWallpaperAnimMode mode);
// The trimmed member name; anything else gives onEnter.
ChatWallpaperAnimMode parseChatWallpaperAnimMode(const QString& text);

// "anim:ocean".
QString themeStandardChatWallpaperId();
// Trimmed; empty gives "default"; older animated style names and plain ids
// are rewritten to their current ones.
QString normalizeChatWallpaperId(const QString& id);
bool isValidNicknameStylePresetId(const QString& id);
bool isValidIndicatorColorPresetId(const QString& id);

// The catalogue lookups of the appearance settings.
struct InterfacePresetCatalog {
    QStringList themePresetIds;
    QStringList bubbleStylePresetIds;
    // Older bubble-style id -> current id.
    QHash<QString, QString> legacyBubbleStyleIds;
    // Whether a normalised wallpaper id names a wallpaper of the catalogue
    // (asset, file, server or animated); "global", "default" and "midnight"
    // are always valid.
    std::function<bool(const QString&)> isCatalogWallpaperId;

    bool isValidAppThemePresetId(const QString& id) const;
    // Trimmed; empty gives "aurora_borealis"; older ids are mapped.
    QString normalizeChatBubbleStylePresetId(const QString& id) const;
    // Exact ids only: no trimming or normalising.
    bool isValidChatBubbleStylePresetId(const QString& id) const;
    bool isValidChatWallpaperId(const QString& id) const;

    static const InterfacePresetCatalog& builtin();
};

} // namespace quorvell
