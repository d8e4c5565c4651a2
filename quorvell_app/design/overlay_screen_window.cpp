// Screen windows: a full panel centred in the nearest route stack.

#include "design/feedback.h"
#include "design/overlays.h"
#include "ui/route_stack.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quorvell {

// ---- screen windows

QSizeF screenWindowPanelSize(double requestedWidth, QSizeF window)
{
    return {std::min(requestedWidth, std::max(320.0, window.width() - 48)),
        std::min(760.0, std::max(360.0, window.height() - 64))};
}

namespace {

class ScreenWindowRoute : public DesktopOverlayRoute {
public:
    ScreenWindowRoute(QWidget* host, double width, std::function<QWidget*(DesktopOverlayRoute&, QSize)> builder)
        : DesktopOverlayRoute(host,
            DOverlayOptions{true, 0x80000000, modalBarrierDismissLabel(), dmotion::kScreenWindowIn,
                dmotion::kScreenWindowOut, true, {}})
        , _width(width)
    {
        DColors::carry(DColors::maybeOf(host), this);
        const QSize panel = screenWindowPanelSize(width, QSizeF(host->size())).toSize();
        _panel = new DTransformHost(builder(*this, panel), this);
    }

protected:
    QList<QRectF> cardRects() const override { return {QRectF(_panel->geometry())}; }
    void layoutPage() override
    {
        const QSize s = screenWindowPanelSize(_width, QSizeF(size())).toSize();
        _panel->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(s)), kDialogRadius, kDialogRadius);
        _panel->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    void frameChanged() override
    {
        const double c = curves::screenWindow()(fade());
        _panel->setFrame(DPopFrame{c, {}, 0.96 + 0.04 * c}, {0, 0});
    }
    void paintBarrier(QPainter& p) override
    {
        const double c = curves::screenWindow()(fade());
        p.fillRect(rect(), qc(withAlpha(0xFF000000, 0.5 * std::clamp(c, 0.0, 1.0))));
        p.save();
        applyPopFrame(p, QRectF(_panel->geometry()), {0, 0}, _panel->frame());
        // The shadow only: the panel has no fill of its own.
        p.setClipRegion(QRegion(rect()).subtracted(QRegion(_panel->geometry())));
        paintElevatedCard(p, QRectF(_panel->geometry()), kDialogRadius, 0, 0, kFloatingShadow);
        p.restore();
    }

private:
    double _width;
    DTransformHost* _panel;
};

} // namespace

DesktopOverlayRoute* openDesktopScreenWindow(
    QWidget* context, std::function<QWidget*(DesktopOverlayRoute&, QSize)> builder, double width)
{
    // The nearest route stack, not the root.
    QWidget* host = RouteStack::of(context);
    if (host == nullptr) {
        host = context->window();
    }
    auto* route = new ScreenWindowRoute(host, width, std::move(builder));
    DColors::carry(DColors::maybeOf(context), route);
    route->open();
    return route;
}

QCoro::Task<QVariant> showDesktopScreenWindow(
    QWidget* context, std::function<QWidget*(DesktopOverlayRoute&, QSize)> builder, double width)
{
    auto* route = openDesktopScreenWindow(context, std::move(builder), width);
    co_return co_await route->result();
}

} // namespace quorvell
