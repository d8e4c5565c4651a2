// The shared avatar palette, its readable inks and the initials.

#include "design/avatar_palette.h"

#include "design/colors.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace quorvell {

const std::array<AvatarGradient, 8>& sharedAvatarPalette()
{
    static constexpr std::array<AvatarGradient, 8> kPalette{{
        {0xFF6366F1, 0xFF8B5CF6},
        {0xFFEC4899, 0xFFF43F5E},
        {0xFFF59E0B, 0xFFEF4444},
        {0xFF10B981, 0xFF06B6D4},
        {0xFF14B8A6, 0xFF3B82F6},
        {0xFFA855F7, 0xFFEC4899},
        {0xFFEAB308, 0xFFF97316},
        {0xFF22C55E, 0xFF84CC16},
    }};
    return kPalette;
}

int sharedAvatarGradientIndex(const QString& id)
{
    const QString text = id.trimmed().isEmpty() ? QStringLiteral("?") : id;
    uint32_t h = 0;
    for (const QChar c : text) {
        h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
    }
    return static_cast<int>(h % 8u);
}

AvatarGradient sharedAvatarGradientColors(const QString& id)
{
    return sharedAvatarPalette()[static_cast<size_t>(sharedAvatarGradientIndex(id))];
}

double contrastRatio(QRgb a, QRgb b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::optional<QRgb> AvatarInkCache::find(QRgb mid) const
{
    const auto it = _map.constFind(mid);
    return it == _map.constEnd() ? std::nullopt : std::optional<QRgb>(*it);
}

void AvatarInkCache::store(QRgb mid, QRgb ink)
{
    if (_map.size() > kMaxEntries) {
        _map.clear();
    }
    _map.insert(mid, ink);
}

namespace {

// Channel-wise midpoint, opacity included.
QRgb avatarMidpoint(QRgb a, QRgb b)
{
    return qRgba((qRed(a) + qRed(b) + 1) / 2, (qGreen(a) + qGreen(b) + 1) / 2, (qBlue(a) + qBlue(b) + 1) / 2,
        (qAlpha(a) + qAlpha(b) + 1) / 2);
}

QRgb avatarOver(QRgb top, double topAlpha, QRgb bottom)
{
    auto mix = [topAlpha](int t, int b) { return static_cast<int>(std::lround(t * topAlpha + b * (1 - topAlpha))); };
    return qRgb(mix(qRed(top), qRed(bottom)), mix(qGreen(top), qGreen(bottom)), mix(qBlue(top), qBlue(bottom)));
}

struct AvatarHsl {
    double h, s, l, a;
};

AvatarHsl avatarHsl(QRgb c)
{
    const QColor q = QColor::fromRgba(c).toHsl();
    return {std::max(0.0, double(q.hslHueF())), q.hslSaturationF(), q.lightnessF(), q.alphaF()};
}

QRgb avatarFromHsl(const AvatarHsl& h)
{
    return QColor::fromHslF(static_cast<float>(h.h), static_cast<float>(std::clamp(h.s, 0.0, 1.0)),
        static_cast<float>(std::clamp(h.l, 0.0, 1.0)), static_cast<float>(h.a))
        .rgba();
}

QRgb avatarWithLightness(AvatarHsl h, double l)
{
    h.l = l;
    return avatarFromHsl(h);
}

QRgb avatarDarkInk(QRgb mid)
{
    AvatarHsl h = avatarHsl(mid);
    h.l = 0.66;
    h.s = std::clamp(h.s * 0.9, 0.0, 1.0);
    return avatarFromHsl(h);
}

QRgb avatarLightInk(QRgb mid, AvatarInkCache* cache)
{
    if (cache != nullptr) {
        if (const auto hit = cache->find(mid)) {
            return *hit;
        }
    }
    AvatarHsl h = avatarHsl(mid);
    h.s = std::clamp(h.s * 0.9, 0.0, 1.0);
    double lo = 0;
    double hi = 0.66;
    for (int i = 0; i < 20; ++i) {
        const double m = (lo + hi) / 2;
        if (relativeLuminance(avatarWithLightness(h, m)) <= 0.13) {
            lo = m;
        } else {
            hi = m;
        }
    }
    const QRgb ink = avatarWithLightness(h, (lo + hi) / 2);
    if (cache != nullptr) {
        cache->store(mid, ink);
    }
    return ink;
}

QRgb avatarMinContrast(QRgb ink, QRgb fill, bool dark)
{
    if (contrastRatio(ink, fill) >= 3.0) {
        return ink;
    }
    const AvatarHsl h = avatarHsl(ink);
    double a = h.l;
    double b = dark ? 1.0 : 0.0;
    if (contrastRatio(avatarWithLightness(h, b), fill) < 3.0) {
        return avatarWithLightness(h, b);
    }
    for (int i = 0; i < 20; ++i) {
        const double m = (a + b) / 2;
        if (contrastRatio(avatarWithLightness(h, m), fill) < 3.0) {
            a = m;
        } else {
            b = m;
        }
    }
    return avatarWithLightness(h, b);
}

} // namespace

SharedAvatarInk sharedAvatarInkFor(const AvatarGradient& colors, QRgb background, AvatarInkCache* cache)
{
    const QRgb mid = avatarMidpoint(colors.first, colors.last);
    const QRgb fill = avatarOver(mid, 0.15, background);
    const bool dark = relativeLuminance(background) < 0.5;
    const QRgb start = dark ? avatarDarkInk(mid) : avatarLightInk(mid, cache);
    return {fill, avatarMinContrast(start, fill, dark)};
}

SharedAvatarInk sharedAvatarInk(const QString& id, QRgb background, AvatarInkCache* cache)
{
    return sharedAvatarInkFor(sharedAvatarGradientColors(id), background, cache);
}

namespace {

// The first `count` grapheme clusters of text.
QString avatarGraphemes(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            break;
        }
        end = static_cast<int>(next);
    }
    return text.left(end);
}

} // namespace

namespace AvatarInitials {

QString label(const QString& name, const QString& fallbackId)
{
    QString t = name.trimmed();
    if (t.isEmpty()) {
        t = fallbackId.trimmed();
    }
    if (t.isEmpty()) {
        return QStringLiteral("?");
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = t.split(blanks, Qt::SkipEmptyParts);
    QString out;
    if (words.size() >= 2) {
        out = avatarGraphemes(words[0], 1) + avatarGraphemes(words[1], 1);
    } else {
        out = avatarGraphemes(words.isEmpty() ? t : words[0], 2);
    }
    out = out.trimmed().toUpper();
    return out.isEmpty() ? QStringLiteral("?") : out;
}

QRgb accentColor(const QString& id)
{
    return sharedAvatarGradientColors(id).first;
}

QRgb replyPanelColor(bool onOutgoingBubble, const QString& id)
{
    const QRgb c = accentColor(id);
    return qRgba(qRed(c), qGreen(c), qBlue(c), onOutgoingBubble ? qRound(0.18 * 255) : qRound(0.12 * 255));
}

} // namespace AvatarInitials

} // namespace quorvell
