#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace quorvell {

// The eight gradient pairs that colour people, devices and rooms without a
// photo; the same id gets the same pair on every screen.
struct AvatarGradient {
    QRgb first;
    QRgb last;
    bool operator==(const AvatarGradient&) const = default;
};
const std::array<AvatarGradient, 8>& sharedAvatarPalette();

// A readable bubble: its fill, and the ink of the initials on it.
struct SharedAvatarInk {
    QRgb fill;
    QRgb ink;
    bool operator==(const SharedAvatarInk&) const = default;
};

// The light-page ink of a colour is a 20-step search: remembered per colour,
// at most 65 at a time. One per runtime (the window's root owns it); the
// results are the same without one.
class AvatarInkCache {
public:
    static constexpr int kMaxEntries = 64;
    std::optional<QRgb> find(QRgb mid) const;
    void store(QRgb mid, QRgb ink);
    int size() const { return static_cast<int>(_map.size()); }

private:
    QHash<QRgb, QRgb> _map;
};

// h = h * 31 + each UTF-16 unit, kept to 31 bits; index h % 8. A blank id
// hashes "?"; otherwise the id as given, blanks included.
int sharedAvatarGradientIndex(const QString& id);
AvatarGradient sharedAvatarGradientColors(const QString& id);
SharedAvatarInk sharedAvatarInkFor(const AvatarGradient& colors, QRgb background, AvatarInkCache* cache = nullptr);
SharedAvatarInk sharedAvatarInk(const QString& id, QRgb background, AvatarInkCache* cache = nullptr);

// WCAG 2.0 contrast of two colours (relativeLuminance is in colors.h).
double contrastRatio(QRgb a, QRgb b);

namespace AvatarInitials {
// Two words: their first characters; one word: its first two characters;
// nothing: the fallback id's, else "?". Characters are grapheme clusters.
QString label(const QString& name, const QString& fallbackId = {});
QRgb accentColor(const QString& id);
QRgb replyPanelColor(bool onOutgoingBubble, const QString& id);
} // namespace AvatarInitials

} // namespace quorvell
