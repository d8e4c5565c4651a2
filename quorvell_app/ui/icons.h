#pragma once

#include <QChar>
#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace quorvell {

// The interface's icons. The design names each by a code point of its own
// icon font (regular and filled styles); the Debian icon font that draws
// them here ("Material Icons", package fonts-material-design-icons-iconfont)
// has other code points, so every icon goes through the one table below.
enum class IconId {
    camera,
    view, // open an avatar; the privacy section
    deleteItem,
    verified,
    back,
    forward,
    chevronRight,
    detailsPanel,
    notifications,
    notificationsOff,
    check,
    close,
    cancel,
    copy,
    forwardMessage,
    save,
    photoOrVideo,
    file,
    poll,
    retry,
    reply,
    topic,
    selectText,
    saveAs,
    translate,
    pin,
    select,
    edit,
    clock,
    scheduled,
    sent,
    addReaction,
    more,
    settings,
    appearance,
    shortcuts,
    power,
    calls,
    media,
    security,
    network,
    backup,
    blocked,
    devices,
    account,
    storage,
    support,
    donate,
    about,
    signOut,
    search,
    expandMore,
    // The window buttons drawn where the platform draws none.
    windowMinimize,
    windowMaximize,
    windowRestore,
    // The section tabs of the navigation islands.
    chats,
    rooms,
    // The audio player.
    play,
    pause,
    skipPrevious,
    skipNext,
    volumeUp,
    volumeDown,
    volumeOff,
    musicNote,
    nowPlaying,
    expandLess,
    openSource,
};

enum class IconStyle { regular, filled };

struct IconGlyph {
    IconId id;
    const char* name; // the glyph's name in the Debian font
    char32_t codePoint; // the glyph's code point in the Debian font
};

struct DesignIconCode {
    IconStyle style;
    char32_t codePoint; // as the design writes it
    IconId id;
};

// The font family the glyphs come from.
inline constexpr const char* kIconFontFamily = "Material Icons";

const std::vector<IconGlyph>& iconGlyphs();
const std::vector<DesignIconCode>& designIconCodes();

const IconGlyph& iconGlyph(IconId id);
// The icon a design code point names, or none for a code the table lacks.
std::optional<IconId> iconForDesignCode(IconStyle style, char32_t codePoint);
// The glyph as text in the icon font.
QString iconText(IconId id);
QFont iconFont(double pixelSize);
// Draws the icon centred in rect at size pixels.
void paintIcon(QPainter& painter, const QRectF& rect, IconId id, double size, const QColor& color);

} // namespace quorvell
