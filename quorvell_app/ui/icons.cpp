#include "ui/icons.h"

#include <QPainter>

#include <stdexcept>

namespace quorvell {

namespace {

const std::vector<IconGlyph> kGlyphs = {
    {IconId::camera, "photo_camera", 0xe412},
    {IconId::view, "visibility", 0xe8f4},
    {IconId::deleteItem, "delete", 0xe872},
    {IconId::verified, "verified", 0xef76},
    {IconId::back, "arrow_back", 0xe5c4},
    {IconId::forward, "arrow_forward", 0xe5c8},
    {IconId::chevronRight, "chevron_right", 0xe5cc},
    {IconId::detailsPanel, "view_sidebar", 0xf114},
    {IconId::notifications, "notifications", 0xe7f4},
    {IconId::notificationsOff, "notifications_off", 0xe7f6},
    {IconId::check, "check", 0xe5ca},
    {IconId::close, "close", 0xe5cd},
    {IconId::cancel, "cancel", 0xe5c9},
    {IconId::copy, "content_copy", 0xe14d},
    {IconId::forwardMessage, "forward", 0xe154},
    {IconId::save, "save", 0xe161},
    {IconId::photoOrVideo, "photo_library", 0xe413},
    {IconId::file, "insert_drive_file", 0xe24d},
    {IconId::poll, "poll", 0xe801},
    {IconId::retry, "refresh", 0xe5d5},
    {IconId::reply, "reply", 0xe15e},
    {IconId::topic, "forum", 0xe0bf},
    {IconId::selectText, "select_all", 0xe162},
    {IconId::saveAs, "save_as", 0xeb60},
    {IconId::translate, "translate", 0xe8e2},
    {IconId::pin, "push_pin", 0xf10d},
    {IconId::select, "check_box", 0xe834},
    {IconId::edit, "edit", 0xe3c9},
    {IconId::clock, "schedule", 0xe8b5},
    {IconId::scheduled, "schedule_send", 0xea0a},
    {IconId::sent, "done", 0xe876},
    {IconId::addReaction, "add_reaction", 0xe1d3},
    {IconId::more, "more_horiz", 0xe5d3},
    {IconId::settings, "settings", 0xe8b8},
    {IconId::appearance, "palette", 0xe40a},
    {IconId::shortcuts, "keyboard", 0xe312},
    {IconId::power, "bolt", 0xea0b},
    {IconId::calls, "call", 0xe0b0},
    {IconId::media, "videocam", 0xe04b},
    {IconId::security, "security", 0xe32a},
    {IconId::network, "lan", 0xeb2f},
    {IconId::backup, "backup", 0xe864},
    {IconId::blocked, "block", 0xe14b},
    {IconId::devices, "devices", 0xe1b1},
    {IconId::account, "account_circle", 0xe853},
    {IconId::storage, "storage", 0xe1db},
    {IconId::support, "support_agent", 0xf0e2},
    {IconId::donate, "favorite", 0xe87d},
    {IconId::about, "info", 0xe88e},
    {IconId::signOut, "logout", 0xe9ba},
    {IconId::search, "search", 0xe8b6},
    {IconId::expandMore, "expand_more", 0xe5cf},
    {IconId::windowMinimize, "remove", 0xe15b},
    {IconId::windowMaximize, "crop_square", 0xe3c6},
    {IconId::windowRestore, "filter_none", 0xe3e0},
    {IconId::chats, "forum", 0xe0bf},
    {IconId::rooms, "groups", 0xf233},
    {IconId::play, "play_arrow", 0xe037},
    {IconId::pause, "pause", 0xe034},
    {IconId::skipPrevious, "skip_previous", 0xe045},
    {IconId::skipNext, "skip_next", 0xe044},
    {IconId::volumeUp, "volume_up", 0xe050},
    {IconId::volumeDown, "volume_down", 0xe04d},
    {IconId::volumeOff, "volume_off", 0xe04f},
    {IconId::musicNote, "music_note", 0xe405},
    {IconId::nowPlaying, "graphic_eq", 0xe1b8},
    {IconId::expandLess, "expand_less", 0xe5ce},
    {IconId::openSource, "open_in_new", 0xe89e},
};

constexpr IconStyle R = IconStyle::regular;
constexpr IconStyle F = IconStyle::filled;

// The design's code points (avatar editor, verified badge, window chrome,
// message selection and menus, delivery marks, bubble actions, settings
// sections, search box, option menus).
const std::vector<DesignIconCode> kDesignCodes = {
    {R, 62037, IconId::camera},
    {R, 58867, IconId::view},
    {R, 62285, IconId::deleteItem},
    {F, 62103, IconId::verified},
    {R, 62122, IconId::back},
    {R, 62128, IconId::forward},
    {R, 62127, IconId::chevronRight},
    {R, 59582, IconId::detailsPanel},
    {R, 61717, IconId::notifications},
    {R, 61721, IconId::notificationsOff},
    {F, 62099, IconId::check},
    {R, 62314, IconId::close},
    {R, 62252, IconId::copy},
    {R, 63152, IconId::forwardMessage},
    {R, 61942, IconId::save},
    {R, 62601, IconId::photoOrVideo},
    {R, 62329, IconId::file},
    {R, 62989, IconId::poll},
    {R, 61758, IconId::retry},
    {R, 61816, IconId::reply},
    {R, 62216, IconId::topic},
    {R, 58404, IconId::selectText},
    {R, 61777, IconId::saveAs},
    {R, 63540, IconId::translate},
    {R, 62978, IconId::pin},
    {R, 63128, IconId::select},
    {R, 62430, IconId::edit},
    {R, 62174, IconId::clock},
    {R, 61982, IconId::scheduled},
    {R, 62101, IconId::sent},
    {R, 62434, IconId::addReaction},
    {R, 59429, IconId::more},
    {R, 63146, IconId::settings},
    {R, 62198, IconId::appearance},
    {R, 62649, IconId::shortcuts},
    {R, 58905, IconId::power},
    {R, 57969, IconId::calls},
    {R, 59386, IconId::media},
    {R, 63174, IconId::security},
    {R, 62555, IconId::network},
    {R, 58260, IconId::backup},
    {R, 59715, IconId::blocked},
    {R, 62955, IconId::devices},
    {R, 62910, IconId::account},
    {R, 58471, IconId::storage},
    {R, 62090, IconId::support},
    {R, 62586, IconId::donate},
    {R, 62628, IconId::about},
    {R, 63194, IconId::signOut},
    {R, 63120, IconId::search},
    {R, 62318, IconId::cancel},
    {R, 62114, IconId::expandMore},
    {R, 58117, IconId::check},
};

} // namespace

const std::vector<IconGlyph>& iconGlyphs()
{
    return kGlyphs;
}

const std::vector<DesignIconCode>& designIconCodes()
{
    return kDesignCodes;
}

const IconGlyph& iconGlyph(IconId id)
{
    for (const auto& g : kGlyphs) {
        if (g.id == id) {
            return g;
        }
    }
    throw std::logic_error("icon without a glyph");
}

std::optional<IconId> iconForDesignCode(IconStyle style, char32_t codePoint)
{
    for (const auto& c : kDesignCodes) {
        if (c.style == style && c.codePoint == codePoint) {
            return c.id;
        }
    }
    return std::nullopt;
}

QString iconText(IconId id)
{
    const char32_t cp = iconGlyph(id).codePoint;
    return QString::fromUcs4(&cp, 1);
}

QFont iconFont(double pixelSize)
{
    QFont font(QString::fromLatin1(kIconFontFamily));
    font.setPixelSize(std::max(1, qRound(pixelSize)));
    font.setStyleStrategy(QFont::NoFontMerging); // never a fallback glyph from another font
    return font;
}

void paintIcon(QPainter& painter, const QRectF& rect, IconId id, double size, const QColor& color)
{
    painter.save();
    painter.setFont(iconFont(size));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, iconText(id));
    painter.restore();
}

} // namespace quorvell
