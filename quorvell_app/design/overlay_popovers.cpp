// Popovers: a card placed beside its anchor, on the side that fits.

#include "design/feedback.h"
#include "design/overlays.h"
#include "design/overlays_p.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quorvell {

namespace {

using overlay_util::rootOf;

} // namespace

// ---- popovers

QPointF placePopover(const QRectF& a, QSizeF size, QSizeF overlay, PopoverSide side)
{
    const double w = size.width(), h = size.height();
    double x = 0, y = 0;
    switch (side) {
    case PopoverSide::above:
        x = a.left() + a.width() / 2 - w / 2;
        y = a.top() - h - 8;
        break;
    case PopoverSide::below:
        x = a.left() + a.width() / 2 - w / 2;
        y = a.top() + a.height() + 8;
        break;
    case PopoverSide::left:
        x = a.left() - w - 8;
        y = a.top() + a.height() / 2 - h / 2;
        break;
    case PopoverSide::right:
        x = a.left() + a.width() + 8;
        y = a.top() + a.height() / 2 - h / 2;
        break;
    }
    if (y < 8) {
        y = a.top() + a.height() + 8;
    }
    if (y + h > overlay.height() - 8) {
        y = a.top() - h - 8;
    }
    // An empty range (a popover larger than the overlay) keeps it 8 px from
    // the top-left corner.
    x = std::max(8.0, std::min(x, overlay.width() - w - 8));
    y = std::max(8.0, std::min(y, overlay.height() - h - 8));
    return {x, y};
}

namespace {

class PopoverRoute : public DesktopOverlayRoute {
public:
    PopoverRoute(QWidget* host, QRectF anchor, QWidget* content, double w, double h, PopoverSide side)
        : DesktopOverlayRoute(host,
            DOverlayOptions{true, 0, QStringLiteral("popover"), dmotion::kPopoverIn, dmotion::kPopoverOut, false, {}})
        , _anchor(anchor)
        , _w(w)
        , _h(h)
        , _side(side)
    {
        DColors::carry(DColors::maybeOf(host), this);
        const int natural = content->sizeHint().height();
        _cardH = natural > 0 ? std::min(h, double(natural)) : h;
        _card = new DTransformHost(content, this);
    }

protected:
    QList<QRectF> cardRects() const override { return {QRectF(_card->geometry())}; }
    void layoutPage() override
    {
        const QPointF at = placePopover(_anchor, QSizeF(_w, _h), QSizeF(size()), _side);
        _card->setGeometry(QRectF(at, QSizeF(_w, _cardH)).toRect());
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, _w, _cardH), kMenuRadius, kMenuRadius);
        _card->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    void frameChanged() override
    {
        QPointF offset;
        QPointF align;
        switch (_side) {
        case PopoverSide::above:
            offset = {0, 6};
            align = {0, 1};
            break;
        case PopoverSide::below:
            offset = {0, -6};
            align = {0, -1};
            break;
        case PopoverSide::left:
            offset = {6, 0};
            align = {1, 0};
            break;
        case PopoverSide::right:
            offset = {-6, 0};
            align = {-1, 0};
            break;
        }
        DPopFrame f = dPopFrame(animation().value(), animation().status(), offset, 0.92);
        f.opacity *= fade();
        _card->setFrame(f, align);
        _align = align;
    }
    void paintBarrier(QPainter& p) override
    {
        const auto& set = DColors::of(this);
        p.save();
        applyPopFrame(p, QRectF(_card->geometry()), _align, _card->frame());
        paintElevatedCard(p, QRectF(_card->geometry()), kMenuRadius, set.elevated, set.borderSubtle, kFloatingShadow);
        p.restore();
    }

private:
    QRectF _anchor;
    double _w;
    double _h;
    double _cardH;
    PopoverSide _side;
    QPointF _align;
    DTransformHost* _card;
};

} // namespace

DesktopOverlayRoute* DesktopPopover::openFrom(
    QWidget* context, QWidget* anchor, QWidget* content, double width, double height, PopoverSide side)
{
    if (anchor == nullptr || !anchor->isVisible() || anchor->size().isEmpty() || context == nullptr) {
        delete content;
        return nullptr;
    }
    QWidget* window = rootOf(context);
    const QRectF a(QPointF(anchor->mapTo(window, QPoint(0, 0))), QSizeF(anchor->size()));
    auto* route = new PopoverRoute(window, a, content, width, height, side);
    DColors::carry(DColors::maybeOf(context), route);
    route->open();
    return route;
}

QCoro::Task<QVariant> DesktopPopover::showFrom(
    QWidget* context, QWidget* anchor, QWidget* content, double width, double height, PopoverSide side)
{
    auto* route = openFrom(context, anchor, content, width, height, side);
    if (route == nullptr) {
        co_return QVariant();
    }
    co_return co_await route->result();
}

QCoro::Task<QVariant> DesktopPopover::show(QWidget* context, QWidget* anchor, QWidget* content)
{
    co_return co_await showFrom(context, anchor, content, 360, 440, PopoverSide::above);
}

} // namespace quorvell
