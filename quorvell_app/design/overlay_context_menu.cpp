// Context menus: sections of rows at the pointer, kept inside the window,
// with keyboard movement and activation.

#include "design/feedback.h"
#include "design/overlays.h"
#include "design/overlays_p.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvell {

namespace {

using overlay_util::rootOf;

} // namespace

// ---- context menus

CtxLayout contextMenuLayout(QPointF position, const CtxSections& sections, bool hasHeader, double width, QSizeF window)
{
    int rows = 0;
    for (const auto& s : sections) {
        rows += static_cast<int>(s.size());
    }
    const int count = static_cast<int>(sections.size());
    const double card = 32.0 * rows + 9.0 * std::max(0, count - 1) + 12;
    const double total = hasHeader ? card + 6 + 52 : card;
    double x = position.x();
    if (x + width > window.width() - 8) {
        x = window.width() - width - 8;
    }
    double y = position.y();
    if (y + total > window.height() - 8) {
        y = std::max(8.0, window.height() - total - 8);
    }
    return CtxLayout{x, y, hasHeader ? y + 58 : y, card, total};
}

CtxRow::CtxRow(const CtxMenuItem& item, ContextMenuRoute* menu, QWidget* parent)
    : DControl(parent)
    , _item(item)
    , _menu(menu)
{
    setFixedHeight(32);
    setAccessibleName(item.label);
    setCursor(item.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (item.enabled) {
        _hover->setOnTap([this] {
            if (_menu) {
                _menu->activate(this);
            }
        });
    }
    connect(_hover, &HoverListener::changed, this, qOverload<>(&QWidget::update));
}

bool CtxRow::highlighted() const
{
    return _item.enabled && (_hover->hovered() || _keyHighlight);
}

void CtxRow::setKeyboardHighlight(bool on)
{
    _keyHighlight = on;
    update();
}

QRgb CtxRow::inkColor() const
{
    const auto& c = colors();
    if (!_item.enabled) {
        return c.textDisabled;
    }
    return _item.danger ? c.danger : c.textPrimary;
}

QRgb CtxRow::background() const
{
    if (!highlighted()) {
        return 0;
    }
    return _item.danger ? withAlpha(colors().danger, 0.12) : colors().hover;
}

QSize CtxRow::sizeHint() const
{
    return {200, 32};
}

void CtxRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const auto& c = colors();
    if (const QRgb bg = background(); qAlpha(bg) > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(qc(bg));
        p.drawRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 6, 6);
    }
    const QColor ink = qc(inkColor());
    double x = 10;
    if (_item.icon) {
        paintGlyph(p, QRectF(x, 8, 16, 16), *_item.icon, 16, ink);
        x += 26;
    } else {
        x += 26;
    }
    double right = width() - 10;
    if (_item.subItems) {
        paintGlyph(p, QRectF(right - 16, 8, 16, 16), dglyphs::chevronRight, 16, qc(c.textDisabled));
        right -= 16 + 6;
    }
    if (!_item.trailing.isEmpty()) {
        p.setFont(DType::caption().font());
        p.setPen(qc(c.textDisabled));
        const double tw = p.fontMetrics().horizontalAdvance(_item.trailing);
        p.drawText(QRectF(right - tw, 0, tw, height()), Qt::AlignVCenter | Qt::AlignRight, _item.trailing);
        right -= tw + 8;
    }
    p.setFont(DType::label().font());
    p.setPen(ink);
    const QString shown = p.fontMetrics().elidedText(_item.label, Qt::ElideRight, static_cast<int>(right - x));
    p.drawText(QRectF(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

namespace {

class CtxDivider : public QWidget {
public:
    explicit CtxDivider(QWidget* parent)
        : QWidget(parent)
    {
        setFixedHeight(9);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(QRect(0, 4, width(), 1), qc(DColors::of(this).borderHairline));
    }
};

} // namespace

ContextMenuRoute::ContextMenuRoute(QWidget* host, QPointF position, CtxSections sections, ContextMenu::Options options)
    : DesktopOverlayRoute(
        host, DOverlayOptions{true, 0, QStringLiteral("ctx"), dmotion::kPopoverIn, dmotion::kPopoverOut, false, {}})
    , _sections(std::move(sections))
    , _opt(std::move(options))
    , _position(position)
{
    DColors::carry(_opt.palette ? _opt.palette : DColors::maybeOf(host), this);
    _cardWidget = new QWidget;
    _cardWidget->setAccessibleName(QStringLiteral("ctx"));
    auto* col = new QVBoxLayout(_cardWidget);
    col->setContentsMargins(0, 6, 0, 6);
    col->setSpacing(0);
    for (int s = 0; s < _sections.size(); ++s) {
        if (s > 0) {
            col->addWidget(new CtxDivider(_cardWidget));
        }
        for (const auto& item : _sections[s]) {
            auto* row = new CtxRow(item, this, _cardWidget);
            _rows << row;
            col->addWidget(row);
        }
    }
    _cardHost = new DTransformHost(_cardWidget, this);
    if (_opt.headerBuilder) {
        QPointer<ContextMenuRoute> self(this);
        QWidget* header = _opt.headerBuilder([self] {
            if (self) {
                self->pop();
            }
        });
        _headerHost = new DTransformHost(header, this);
    }
}

QWidget* ContextMenuRoute::card() const
{
    return _cardWidget;
}

QWidget* ContextMenuRoute::header() const
{
    return _headerHost != nullptr ? _headerHost->content() : nullptr;
}

QList<CtxRow*> ContextMenuRoute::rows() const
{
    return _rows;
}

QList<QRectF> ContextMenuRoute::cardRects() const
{
    QList<QRectF> out{QRectF(_cardHost->geometry())};
    if (_headerHost != nullptr) {
        out << QRectF(_headerHost->geometry());
    }
    return out;
}

void ContextMenuRoute::layoutPage()
{
    _layout = contextMenuLayout(_position, _sections, _headerHost != nullptr, _opt.width, QSizeF(size()));
    _cardHost->setGeometry(QRectF(_layout.x, _layout.cardTop, _opt.width, _layout.cardHeight).toRect());
    if (_headerHost != nullptr) {
        _headerHost->setGeometry(QRectF(_layout.x, _layout.y, _opt.width, 52).toRect());
    }
}

QPointF ContextMenuRoute::cardAlignment() const
{
    return pointerAlignment(_position, QRectF(_layout.x, _layout.cardTop, _opt.width, _layout.cardHeight));
}

void ContextMenuRoute::frameChanged()
{
    DPopFrame f = dPopFrame(animation().value(), animation().status(), {}, 0.9);
    f.opacity *= fade();
    _cardHost->setFrame(f, cardAlignment());
    if (_headerHost != nullptr) {
        DPopFrame h = dPopFrame(animation().value(), animation().status(), QPointF(0, 6), 0.9);
        h.opacity *= fade();
        _headerHost->setFrame(h, pointerAlignment(_position, QRectF(_layout.x, _layout.y, _opt.width, 52)));
    }
}

void ContextMenuRoute::paintBarrier(QPainter& p)
{
    const auto& set = DColors::of(this);
    p.save();
    applyPopFrame(p, QRectF(_cardHost->geometry()), cardAlignment(), _cardHost->frame());
    paintElevatedCard(p, QRectF(_cardHost->geometry()), kMenuRadius, set.elevated, set.borderMenu, kFloatingShadow);
    p.restore();
}

void ContextMenuRoute::activate(CtxRow* row)
{
    if (isClosing() || row == nullptr || !row->item().enabled) {
        return;
    }
    const CtxMenuItem item = row->item();
    QPointer<QWidget> host(this->host());
    if (item.subItems && !item.subItems->isEmpty()) {
        // The sub-menu replaces this one, beside the row.
        const QPoint rowTopRight = row->mapTo(host->window(), QPoint(row->width(), 0));
        const QPointF at(rowTopRight.x() + 4, rowTopRight.y() - 6);
        const DColorSetPtr palette = DColors::ptrOf(this);
        const CtxSections subs{*item.subItems};
        QPointer<ContextMenuRoute> self(this);
        pop();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [host, at, palette, subs, self] {
                if (!host) {
                    return;
                }
                ContextMenu::Options o;
                o.palette = palette;
                auto* sub = ContextMenu::open(host, at, subs, o);
                if (self) {
                    self->_sub = sub;
                }
            },
            Qt::QueuedConnection);
        return;
    }
    pop();
    if (item.onTap && !item.subItems) {
        // After the next frame, so the handler sees the menu gone.
        QMetaObject::invokeMethod(QCoreApplication::instance(), item.onTap, Qt::QueuedConnection);
    }
}

void ContextMenuRoute::_moveKey(int delta)
{
    if (_rows.isEmpty()) {
        return;
    }
    int i = _keyRow;
    for (int n = 0; n < _rows.size(); ++n) {
        i = (i + delta + static_cast<int>(_rows.size())) % static_cast<int>(_rows.size());
        if (i < 0) {
            i = 0;
        }
        if (_rows[i]->item().enabled) {
            break;
        }
    }
    if (_keyRow >= 0 && _keyRow < _rows.size()) {
        _rows[_keyRow]->setKeyboardHighlight(false);
    }
    _keyRow = i;
    _rows[i]->setKeyboardHighlight(true);
}

void ContextMenuRoute::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Down:
        _moveKey(1);
        break;
    case Qt::Key_Up:
        _moveKey(_keyRow < 0 ? 0 : -1);
        break;
    case Qt::Key_Right:
        if (_keyRow >= 0 && _rows[_keyRow]->item().subItems) {
            activate(_rows[_keyRow]);
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (_keyRow >= 0) {
            activate(_rows[_keyRow]);
        }
        break;
    default:
        DesktopOverlayRoute::keyPressEvent(event);
        return;
    }
    event->accept();
}

ContextMenuRoute* ContextMenu::open(QWidget* context, QPointF position, CtxSections sections, Options options)
{
    bool empty = true;
    for (const auto& s : sections) {
        empty = empty && s.isEmpty();
    }
    if (empty && !options.headerBuilder) {
        return nullptr;
    }
    if (!options.palette) {
        options.palette = DColors::maybeOf(context);
    }
    auto* route = new ContextMenuRoute(rootOf(context), position, std::move(sections), std::move(options));
    route->open();
    return route;
}

QCoro::Task<void> ContextMenu::show(QWidget* context, QPointF position, CtxSections sections, Options options)
{
    auto* route = open(context, position, std::move(sections), std::move(options));
    if (route != nullptr) {
        co_await route->result();
    }
}

} // namespace quorvell
