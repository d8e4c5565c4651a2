// The avatar of people and rooms.

#include "design/avatar.h"

#include "design/colors.h"
#include "design/type.h"
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvell {

QString toString(AvatarShape shape)
{
    return shape == AvatarShape::round ? QStringLiteral("AvatarShape.round") : QStringLiteral("AvatarShape.room");
}

Avatar::Avatar(Options options, QWidget* parent)
    : QWidget(parent)
{
    DColors::follow(this, [this] { update(); });
    setOptions(std::move(options));
}

void Avatar::setOptions(Options options)
{
    _o = std::move(options);
    setFixedSize(sizeHint());
    _scaled = QImage();
    if (!_o.image.isNull()) {
        const double dpr = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
        if (const auto w = decodeWidth(pictureRect().width(), dpr)) {
            _scaled = _o.image.scaled(*w, *w, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        }
    }
    setAccessibleName(_o.name);
    update();
}

double Avatar::inkRatio(double size)
{
    const double t = std::clamp((size - 22) / 26, 0.0, 1.0);
    return 0.385 - 0.073 * t;
}

int Avatar::initialsWeight(double size)
{
    return size <= 30 || size >= 44 ? 800 : 700;
}

std::optional<int> Avatar::decodeWidth(double logicalSize, double devicePixelRatio)
{
    const double px = logicalSize * devicePixelRatio;
    if (!(px > 0) || !std::isfinite(px)) {
        return std::nullopt;
    }
    const int whole = static_cast<int>(std::ceil(px));
    return (whole + 31) / 32 * 32;
}

QString Avatar::initials() const
{
    return AvatarInitials::label(_o.name);
}

SharedAvatarInk Avatar::ink() const
{
    const QString seed = _o.seed.trimmed().isEmpty() ? _o.name : _o.seed.trimmed();
    return sharedAvatarInk(seed, _o.pageColor.value_or(DColors::of(this).bg));
}

bool Avatar::framed() const
{
    if (_o.frameId.isEmpty()) {
        return false;
    }
    const auto frames = scope::lookup(this, kAvatarFrames);
    return frames && *frames && (*frames)->hasFrame(_o.frameId);
}

QRectF Avatar::pictureRect() const
{
    const double s = _o.size;
    const double inset = framed() ? (_o.shape == AvatarShape::round ? 0.07 : 0.123) * s : 0;
    return QRectF(inset, inset, s - 2 * inset, s - 2 * inset);
}

QRectF Avatar::onlineDotRect() const
{
    const double s = _o.size;
    const double d = 0.3 * s;
    const double out = _o.shape == AvatarShape::room ? 1 : 0; // a room's corner is cut: the dot sits outside
    return QRectF(s + out - d, s + out - d, d, d);
}

QRectF Avatar::tickRect() const
{
    const double d = 0.34 * _o.size;
    return QRectF(_o.size + 2 - d, -2, d, d);
}

QSize Avatar::sizeHint() const
{
    // Badges may overflow the square; the widget leaves room for them.
    const int s = static_cast<int>(std::ceil(_o.size)) + 4;
    return {s, s};
}

void Avatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(2, 2); // the margin left for the badges
    const auto& c = DColors::of(this);
    const QRectF pic = pictureRect();
    QPainterPath shape;
    if (_o.shape == AvatarShape::round) {
        shape.addEllipse(pic);
    } else {
        shape.addRoundedRect(pic, 0.33 * pic.width(), 0.33 * pic.width());
    }
    if (!_scaled.isNull()) {
        p.save();
        p.setClipPath(shape);
        const QSizeF src = _scaled.size();
        const double scale = std::max(pic.width() / src.width(), pic.height() / src.height());
        const QSizeF drawn = src * scale;
        p.drawImage(QRectF(pic.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), _scaled);
        p.restore();
    } else {
        const SharedAvatarInk colours = ink();
        p.setPen(Qt::NoPen);
        p.setBrush(qc(colours.fill));
        p.drawPath(shape);
        const double fontPx = _o.size * inkRatio(_o.size);
        QFont f = DType::body().withSize(fontPx, fontPx).withWeight(initialsWeight(_o.size)).font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
        p.setFont(f);
        p.setPen(qc(colours.ink));
        p.drawText(pic, Qt::AlignCenter, initials());
    }
    if (framed()) {
        const auto frames = scope::lookup(this, kAvatarFrames);
        (*frames)->paintFrame(p, QRectF(0, 0, _o.size, _o.size), _o.frameId);
    }
    const double s = _o.size;
    const double outline = s >= 64 ? 3 : s >= 32 ? 2.5 : 2;
    const QColor ring = qc(_o.ringColor.value_or(c.chatList));
    if (_o.online) {
        p.setPen(QPen(ring, outline));
        p.setBrush(qc(c.callLive));
        p.drawEllipse(onlineDotRect().adjusted(outline / 2, outline / 2, -outline / 2, -outline / 2));
    }
    if (_o.ticked) {
        const QRectF t = tickRect();
        p.setPen(QPen(ring, outline));
        p.setBrush(qc(c.accentPrimary));
        p.drawEllipse(t.adjusted(outline / 2, outline / 2, -outline / 2, -outline / 2));
        p.setFont(iconFont(10));
        p.setPen(Qt::white);
        p.drawText(t, Qt::AlignCenter, iconText(IconId::check));
    }
}

} // namespace quorvell
