// The title bar that replaces the system's, its buttons and breadcrumbs, and
// the edge handles of a frameless window.

#include "shell/window_chrome.h"

#include "design/colors.h"
#include "design/feedback.h"
#include "design/texts.h"
#include "design/type.h"
#include "l10n/app_localizations.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace quorvell {

// ---- layout

ChromeLayout::Rects ChromeLayout::place(const Input& in)
{
    Rects out;
    const double W = in.bar.width();
    const double H = in.bar.height();
    auto centred = [H](double x, double w, double h) { return QRectF(x, (H - h) / 2, w, h); };

    double trailW = 0;
    if (in.trail) {
        trailW = std::min(in.trail->width(), W);
        out.trail = centred(W - kEdge - trailW, trailW, in.trail->height());
    }
    const double R = W - kEdge - trailW - (trailW > 0 ? 5 : 0);
    const bool islandFits = in.islandHeight && R - kLeadInset >= 480;
    const double reserve = (in.search ? 44 : 0) + (islandFits ? 250 : 0);

    double leadW = 0;
    if (in.lead) {
        const double room = std::clamp(R - kLeadInset - reserve, 0.0, 360.0);
        leadW = std::min(in.lead->width(), room);
        out.lead = centred(kLeadInset, leadW, in.lead->height());
    }
    double x = (W - 440) / 2 - (in.search ? 44 : 0);
    x = std::max(x, leadW + kLeadInset + 10);

    double searchW = 0;
    if (in.search) {
        const double room = std::clamp(R - 10 - x, 34.0, 260.0);
        searchW = std::min(in.search->width(), room);
        out.search = centred(x, searchW, in.search->height());
        x += searchW + 10;
    }
    if (in.islandHeight) {
        double islandW = std::min(R - 10 - x, 440.0);
        if (islandW < 240) {
            islandW = 0; // hidden rather than squeezed
        }
        out.island = centred(x, islandW, *in.islandHeight);
    }
    return out;
}

// ---- window manager

WindowOps WindowOps::forWindowOf(QWidget* widget)
{
    QPointer<QWidget> w(widget);
    auto handle = [w]() -> QWindow* { return w ? w->window()->windowHandle() : nullptr; };
    WindowOps ops;
    ops.startMove = [handle] {
        if (QWindow* h = handle()) {
            h->startSystemMove();
        }
    };
    ops.startResize = [handle](Qt::Edges edges) {
        if (QWindow* h = handle()) {
            h->startSystemResize(edges);
        }
    };
    ops.isMaximized = [w] { return w && w->window()->isMaximized(); };
    ops.toggleMaximized = [w] {
        if (!w) {
            return;
        }
        QWidget* top = w->window();
        if (top->isMaximized()) {
            top->showNormal();
        } else {
            top->showMaximized();
        }
    };
    ops.minimize = [w] {
        if (w) {
            w->window()->showMinimized();
        }
    };
    ops.close = [w] {
        if (w) {
            w->window()->close();
        }
    };
    return ops;
}

bool platformDrawsWindowButtons()
{
    return QGuiApplication::platformName() == QLatin1String("cocoa");
}

namespace {

QString shellText(const QWidget* w, QString (AppLocalizations::*text)() const, const char* english)
{
    if (const auto texts = scope::lookup(w, kLocalizations); texts && *texts) {
        return ((**texts).*text)();
    }
    return QString::fromLatin1(english);
}

void runOp(const std::function<void()>& fn)
{
    if (fn) {
        auto copy = fn;
        copy();
    }
}

} // namespace

// ---- buttons

ChromeButton::ChromeButton(DGlyph glyph, QString tooltip, std::function<void()> onTap, Style style, QWidget* parent)
    : DControl(parent)
    , _glyph(glyph)
    , _tooltipText(std::move(tooltip))
    , _style(style)
    , _fill(this, 120)
    , _press(this, style.pressShrinks ? 0.9 : 1.0)
{
    setFixedSize(sizeHint());
    setAccessibleName(_tooltipText);
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
    setOnTap(std::move(onTap));
}

void ChromeButton::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    _hover->setOnTap(_onTap ? std::function<void()>([this] { runOp(_onTap); }) : std::function<void()>());
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A disabled button explains nothing: no tooltip.
    if (_onTap && _tooltip == nullptr && !_tooltipText.isEmpty()) {
        _tooltip = new DesktopTooltip(this, _tooltipText);
    } else if (!_onTap && _tooltip != nullptr) {
        delete _tooltip;
        _tooltip = nullptr;
    }
    _refresh();
}

void ChromeButton::setGlyph(DGlyph glyph)
{
    _glyph = glyph;
    update();
}

void ChromeButton::setTooltip(const QString& tooltip)
{
    _tooltipText = tooltip;
    setAccessibleName(tooltip);
    if (_tooltip != nullptr) {
        _tooltip->setMessage(tooltip);
    }
}

void ChromeButton::setOpen(bool open)
{
    _open = open;
    _refresh();
}

void ChromeButton::_refresh()
{
    const auto& c = colors();
    QRgb fill = 0; // clear
    if (_onTap && _hover->pressed()) {
        fill = c.pressed;
    } else if (_onTap && _hover->hovered()) {
        fill = c.hover;
    }
    if (_open) {
        fill = withAlpha(0xFFFFFFFF, 0.07);
    }
    _fill.set(fill);
    _press.setPressed(_style.pressShrinks && _onTap && _hover->pressed());
    update();
}

QSize ChromeButton::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(_style.size));
    return {s, s};
}

void ChromeButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = colors();
    const QRectF box(0, 0, _style.size, _style.size);
    const QTransform base = p.transform();
    const double s = _press.scale();
    p.translate(box.center());
    p.scale(s, s);
    p.translate(-box.center());
    p.setPen(Qt::NoPen);
    p.setBrush(qc(_fill.value()));
    p.drawRoundedRect(box, _style.radius, _style.radius);
    p.setOpacity(_onTap ? 1.0 : 0.4);
    const QRgb ink = _open ? c.textPrimary : (_style.secondaryInk ? c.textSecondary : c.textTertiary);
    if (_style.mirroredInRtl && layoutDirection() == Qt::RightToLeft) {
        p.translate(box.center());
        p.scale(-1, 1);
        p.translate(-box.center());
    }
    p.setFont(iconFont(_style.iconSize));
    p.setPen(qc(ink));
    p.drawText(box, Qt::AlignCenter, _glyph.text());
    p.setOpacity(1);
    p.setTransform(base);
    paintFocusRing(p, box, _style.radius);
}

// ---- breadcrumbs

namespace {
DTextStyle crumbStyle(bool last)
{
    return DType::body().withSize(13, 18).withWeight(last ? 600 : 400);
}
constexpr double kLogo = 20;
constexpr double kChevron = 15;
} // namespace

DesktopBreadcrumbs::DesktopBreadcrumbs(QStringList segments, QWidget* parent)
    : QWidget(parent)
    , _segments(std::move(segments))
{
    DColors::follow(this, [this] { update(); });
    setAttribute(Qt::WA_TransparentForMouseEvents); // presses reach the bar, which moves the window
}

void DesktopBreadcrumbs::setSegments(QStringList segments)
{
    _segments = std::move(segments);
    updateGeometry();
    update();
}

QSize DesktopBreadcrumbs::sizeHint() const
{
    double w = kLogo + 7;
    for (int i = 0; i < _segments.size(); ++i) {
        if (i > 0) {
            w += kChevron;
        }
        w += QFontMetricsF(crumbStyle(i == _segments.size() - 1).font()).horizontalAdvance(_segments[i]) + 1;
    }
    return {static_cast<int>(std::ceil(w)), 24};
}

void DesktopBreadcrumbs::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const auto& c = DColors::of(this);
    const double cy = height() / 2.0;
    const QRectF logo(0, cy - kLogo / 2, kLogo, kLogo);
    QLinearGradient g(logo.topLeft(), logo.bottomRight());
    g.setColorAt(0, qc(c.accentPrimary));
    g.setColorAt(1, qc(c.accentPrimaryAlt));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(logo, 6, 6);
    QFont q = DType::body().withSize(11, 11).withWeight(800).font();
    p.setFont(q);
    p.setPen(Qt::white);
    p.drawText(logo, Qt::AlignCenter, QStringLiteral("Q"));

    // Earlier segments give way first, so the place shown now stays readable.
    const int n = static_cast<int>(_segments.size());
    std::vector<double> widths(static_cast<size_t>(n));
    double total = kLogo + 7;
    for (int i = 0; i < n; ++i) {
        widths[static_cast<size_t>(i)]
            = QFontMetricsF(crumbStyle(i == n - 1).font()).horizontalAdvance(_segments[i]) + 1;
        total += widths[static_cast<size_t>(i)] + (i > 0 ? kChevron : 0);
    }
    double overflow = total - width();
    for (int i = 0; i < n && overflow > 0; ++i) {
        auto& w = widths[static_cast<size_t>(i)];
        const double give = std::min(overflow, std::max(0.0, w - 24));
        w -= give;
        overflow -= give;
    }
    double x = kLogo + 7;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            p.setFont(iconFont(kChevron));
            p.setPen(qc(c.textFaint));
            p.save();
            const QRectF chevron(x, cy - kChevron / 2, kChevron, kChevron);
            if (rtl) {
                p.translate(chevron.center());
                p.scale(-1, 1);
                p.translate(-chevron.center());
            }
            p.drawText(chevron, Qt::AlignCenter, iconText(IconId::chevronRight));
            p.restore();
            x += kChevron;
        }
        const bool last = i == n - 1;
        const QFont f = crumbStyle(last).font();
        p.setFont(f);
        p.setPen(qc(last ? c.textPrimary : c.textSecondary));
        const double w = std::min(widths[static_cast<size_t>(i)], std::max(0.0, width() - x));
        const QString shown = QFontMetricsF(f).elidedText(_segments[i], Qt::ElideRight, w);
        p.drawText(QRectF(x, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        x += w;
    }
}

// ---- the bar

DesktopWindowChrome::DesktopWindowChrome(QWidget* parent)
    : QWidget(parent)
    , _leadRow(new QWidget(this))
    , _windowButtons(new QWidget(this))
    , _ops(WindowOps::forWindowOf(this))
{
    DColors::follow(this, [this] { update(); });
    setFixedHeight(kHeight);
    const ChromeButton::Style arrow{28, 6, 18, false, true, false};
    _back = new ChromeButton(DGlyph::of(IconId::back), shellText(this, &AppLocalizations::desktopWindowBack, "Back"),
        nullptr, arrow, _leadRow);
    _forward = new ChromeButton(DGlyph::of(IconId::forward),
        shellText(this, &AppLocalizations::desktopWindowForward, "Forward"), nullptr, arrow, _leadRow);
    _back->move(0, 0);
    _forward->move(28, 0);

    const ChromeButton::Style win{20, 10, 13, false, false, true};
    auto* close = new ChromeButton(
        DGlyph::of(IconId::close), shellText(this, &AppLocalizations::close, "Close"), [this] { runOp(_ops.close); },
        win, _windowButtons);
    auto* minimize = new ChromeButton(
        DGlyph::of(IconId::windowMinimize), QStringLiteral("Minimize"), [this] { runOp(_ops.minimize); }, win,
        _windowButtons);
    _maximize = new ChromeButton(
        DGlyph::of(IconId::windowMaximize), QStringLiteral("Maximize"),
        [this] {
            runOp(_ops.toggleMaximized);
            _syncMaximizeGlyph();
        },
        win, _windowButtons);
    close->move(0, 0);
    minimize->move(24, 0);
    _maximize->move(48, 0);
    _windowButtons->resize(68, 20);
    setOwnWindowButtons(!platformDrawsWindowButtons());
}

void DesktopWindowChrome::setWindowOps(WindowOps ops)
{
    _ops = std::move(ops);
    _syncMaximizeGlyph();
}

void DesktopWindowChrome::setOwnWindowButtons(bool own)
{
    _ownButtons = own;
    _windowButtons->setVisible(own);
}

namespace {
void adopt(QPointer<QWidget>& slot, QWidget* widget, QWidget* parent)
{
    if (slot && slot != widget) {
        slot->hide();
        slot->deleteLater();
    }
    slot = widget;
    if (widget != nullptr) {
        widget->setParent(parent);
        widget->show();
    }
}
} // namespace

void DesktopWindowChrome::setLead(QWidget* lead)
{
    adopt(_lead, lead, _leadRow);
    _relayout();
}

void DesktopWindowChrome::setSearch(QWidget* search)
{
    adopt(_search, search, this);
    _relayout();
}

void DesktopWindowChrome::setIsland(QWidget* island)
{
    adopt(_island, island, this);
    _relayout();
}

void DesktopWindowChrome::setTrail(QWidget* trail)
{
    adopt(_trail, trail, this);
    _relayout();
}

void DesktopWindowChrome::setHistory(std::function<void()> onBack, std::function<void()> onForward)
{
    _back->setOnTap(std::move(onBack));
    _forward->setOnTap(std::move(onForward));
}

void DesktopWindowChrome::_relayout()
{
    ChromeLayout::Input in;
    in.bar = QSizeF(size());
    const QSize leadHint = _lead ? _lead->sizeHint() : QSize(0, 28);
    in.lead = QSizeF(28 + 28 + 8 + leadHint.width(), 28);
    if (_search) {
        in.search = QSizeF(_search->sizeHint());
    }
    if (_island) {
        in.islandHeight = _island->sizeHint().height();
    }
    if (_trail) {
        in.trail = QSizeF(_trail->sizeHint());
    }
    const auto r = ChromeLayout::place(in);
    auto put = [](QWidget* w, const std::optional<QRectF>& rect) {
        if (w != nullptr && rect) {
            w->setGeometry(rect->toAlignedRect());
            w->setVisible(rect->width() > 0);
        }
    };
    put(_leadRow, r.lead);
    if (_lead && r.lead) {
        _lead->setGeometry(64, 0, std::max(0, static_cast<int>(r.lead->width()) - 64), 28);
    }
    put(_search, r.search);
    put(_island, r.island);
    put(_trail, r.trail);
    _windowButtons->move(8, (kHeight - _windowButtons->height()) / 2); // clear of the edge grip
}

void DesktopWindowChrome::resizeEvent(QResizeEvent*)
{
    _relayout();
}

void DesktopWindowChrome::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const auto& c = DColors::of(this);
    p.fillRect(rect(), qc(c.titleBar));
    p.fillRect(QRect(0, height() - 1, width(), 1), qc(c.borderHairline));
}

void DesktopWindowChrome::mousePressEvent(QMouseEvent* event)
{
    // Only presses nothing else took arrive here: the bar's empty parts.
    if (event->button() == Qt::LeftButton) {
        _pressAt = event->position();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void DesktopWindowChrome::mouseMoveEvent(QMouseEvent* event)
{
    if (_pressAt && (event->position() - *_pressAt).manhattanLength() >= 4) {
        _pressAt.reset();
        runOp(_ops.startMove);
    }
    event->accept();
}

void DesktopWindowChrome::mouseReleaseEvent(QMouseEvent* event)
{
    _pressAt.reset();
    event->accept();
}

void DesktopWindowChrome::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        _pressAt.reset();
        runOp(_ops.toggleMaximized);
        _syncMaximizeGlyph();
        event->accept();
    }
}

void DesktopWindowChrome::showEvent(QShowEvent*)
{
    window()->installEventFilter(this);
    _syncMaximizeGlyph();
    _relayout();
}

bool DesktopWindowChrome::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window() && event->type() == QEvent::WindowStateChange) {
        _syncMaximizeGlyph();
    }
    return false;
}

void DesktopWindowChrome::_syncMaximizeGlyph()
{
    const bool maximized = _ops.isMaximized && _ops.isMaximized();
    _maximize->setGlyph(DGlyph::of(maximized ? IconId::windowRestore : IconId::windowMaximize));
    _maximize->setTooltip(maximized ? QStringLiteral("Restore") : QStringLiteral("Maximize"));
}

// ---- edge handles

namespace {

class EdgeHandle : public QWidget {
public:
    EdgeHandle(QWidget* window, Qt::Edges edges, std::function<void(Qt::Edges)> onPress)
        : QWidget(window)
        , _edges(edges)
        , _onPress(std::move(onPress))
    {
        setAttribute(Qt::WA_NoSystemBackground);
        const bool h = edges & (Qt::LeftEdge | Qt::RightEdge);
        const bool v = edges & (Qt::TopEdge | Qt::BottomEdge);
        if (h && v) {
            const bool main = edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
            setCursor(main ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
        } else {
            setCursor(h ? Qt::SizeHorCursor : Qt::SizeVerCursor);
        }
    }
    Qt::Edges edges() const { return _edges; }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && _onPress) {
            _onPress(_edges);
            e->accept();
        }
    }

private:
    Qt::Edges _edges;
    std::function<void(Qt::Edges)> _onPress;
};

} // namespace

WindowEdgeResizer::WindowEdgeResizer(QWidget* window, WindowOps ops)
    : QObject(window)
    , _window(window)
    , _ops(std::move(ops))
{
    const Qt::Edges all[] = {Qt::LeftEdge, Qt::RightEdge, Qt::TopEdge, Qt::BottomEdge, Qt::TopEdge | Qt::LeftEdge,
        Qt::TopEdge | Qt::RightEdge, Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge};
    for (const Qt::Edges e : all) {
        _handles << new EdgeHandle(window, e, [this](Qt::Edges edges) {
            if (_ops.startResize) {
                auto resize = _ops.startResize;
                resize(edges);
            }
        });
    }
    window->installEventFilter(this);
    _place();
}

void WindowEdgeResizer::_place()
{
    if (!_window) {
        return;
    }
    const int w = _window->width();
    const int h = _window->height();
    const int g = kGrip;
    const bool off = _window->isMaximized() || _window->isFullScreen();
    for (QWidget* handle : _handles) {
        const Qt::Edges e = static_cast<EdgeHandle*>(handle)->edges();
        const int x = (e & Qt::LeftEdge) ? 0 : (e & Qt::RightEdge) ? w - g : g;
        const int y = (e & Qt::TopEdge) ? 0 : (e & Qt::BottomEdge) ? h - g : g;
        const int hw = (e & (Qt::LeftEdge | Qt::RightEdge)) ? g : w - 2 * g;
        const int hh = (e & (Qt::TopEdge | Qt::BottomEdge)) ? g : h - 2 * g;
        handle->setGeometry(x, y, hw, hh);
        handle->setVisible(!off);
        handle->raise();
    }
}

std::optional<Qt::Edges> WindowEdgeResizer::edgesAt(QPoint windowPos) const
{
    // Corners first: they overlap nothing, but read best in this order.
    for (auto it = _handles.crbegin(); it != _handles.crend(); ++it) {
        if ((*it)->isVisible() && (*it)->geometry().contains(windowPos)) {
            return static_cast<EdgeHandle*>(*it)->edges();
        }
    }
    return std::nullopt;
}

bool WindowEdgeResizer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::WindowStateChange:
        case QEvent::ChildAdded: // stay above content added later
        case QEvent::Show:
            _place();
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace quorvell
