#include "design/overlays.h"

#include "design/feedback.h"
#include "design/texts.h"
#include "l10n/app_localizations.h"
#include "ui/overlay_layer.h"
#include "ui/route_stack.h"
#include "ui/ui_environment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

constexpr int kRouteZ = 100;

QWidget* rootOf(QWidget* context)
{
    return context->window();
}

// A one-line painted text in a design style and a colour token.
class DText : public QWidget {
public:
    DText(const QString& text, DTextStyle style, std::function<QRgb(const DColorSet&)> color, QWidget* parent)
        : QWidget(parent)
        , _text(text)
        , _style(std::move(style))
        , _color(std::move(color))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(text);
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF fm(_style.font());
        return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(_text))), static_cast<int>(_style.lineHeight));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(_style.font());
        p.setPen(qc(_color(DColors::of(this))));
        const QString shown = p.fontMetrics().elidedText(_text, Qt::ElideRight, width());
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    QString _text;
    DTextStyle _style;
    std::function<QRgb(const DColorSet&)> _color;
};

// A line along one edge in a colour token.
class DEdgeLine : public QWidget {
public:
    DEdgeLine(bool atTop, QWidget* parent)
        : QWidget(parent)
        , _atTop(atTop)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(QRect(0, _atTop ? 0 : height() - 1, width(), 1), qc(DColors::of(this).borderSubtle));
    }

private:
    bool _atTop;
};

QImage blurred(const QImage& source, double sigma)
{
    if (source.isNull() || sigma <= 0) {
        return source;
    }
    // Down and up again with smooth scaling: a cheap wide blur.
    const double f = std::clamp(1.0 / (sigma * 0.75), 0.02, 1.0);
    const QSize small(std::max(1, qRound(source.width() * f)), std::max(1, qRound(source.height() * f)));
    return source.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .scaled(source.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QString closeLabel(const QWidget* w)
{
    if (const auto texts = scope::lookup(w, kLocalizations); texts && *texts) {
        return (*texts)->close();
    }
    return {};
}

} // namespace

QString modalBarrierDismissLabel()
{
    return QCoreApplication::translate("QDesignBarrier", "Dismiss");
}

// ---- the route

struct DesktopOverlayRoute::Awaiter {
    Result* result;
    bool await_ready() const noexcept { return result->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { result->waiter = h; }
    void await_resume() const noexcept { }
};

DesktopOverlayRoute::DesktopOverlayRoute(QWidget* host, DOverlayOptions options)
    : QWidget(nullptr)
    , _o(std::move(options))
    , _host(host)
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(_o.barrierLabel);
    const int64_t fwd = _o.keepsMotionWhenReduced ? _o.durationMs : DMotion::of(host, _o.durationMs);
    const int64_t rev = _o.keepsMotionWhenReduced ? _o.reverseDurationMs : DMotion::of(host, _o.reverseDurationMs);
    _anim = std::make_unique<AnimationController>(*UiEnvironment::of(host).frameClock, this, fwd, rev);
    connect(_anim.get(), &AnimationController::valueChanged, this, [this] {
        frameChanged();
        update();
    });
    connect(_anim.get(), &AnimationController::statusChanged, this, [this](AnimationStatus s) {
        frameChanged();
        if (s == AnimationStatus::dismissed && _closing) {
            // Removed on a later turn: the controller is inside its tick.
            QMetaObject::invokeMethod(
                this, [this] { _finish(); }, Qt::QueuedConnection);
        }
    });
}

DesktopOverlayRoute::~DesktopOverlayRoute()
{
    if (!_result->done) {
        auto result = _result;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [result] {
                if (!result->done) {
                    result->done = true;
                    if (result->waiter) {
                        result->waiter.resume();
                    }
                }
            },
            Qt::QueuedConnection);
    }
}

double DesktopOverlayRoute::fade() const
{
    return std::clamp(_anim->value(), 0.0, 1.0);
}

void DesktopOverlayRoute::open()
{
    _previousFocus = QApplication::focusWidget();
    if (_host->isWindow() || qobject_cast<RouteStack*>(_host.data()) == nullptr) {
        QWidget* window = _host->window();
        _host = window;
        OverlayLayer::of(window)->insert(this, kRouteZ, false, true);
        _inOverlayLayer = true;
    } else {
        setParent(_host);
        setGeometry(_host->rect());
        _host->installEventFilter(this);
        show();
        raise();
    }
    layoutPage();
    frameChanged();
    setFocus(Qt::OtherFocusReason);
    _anim->forward();
}

bool DesktopOverlayRoute::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _host && event->type() == QEvent::Resize && !_inOverlayLayer) {
        setGeometry(_host->rect());
    }
    return QWidget::eventFilter(watched, event);
}

void DesktopOverlayRoute::pop(QVariant result)
{
    if (_closing) {
        return;
    }
    _closing = true;
    _result->value = std::move(result);
    if (_anim->status() == AnimationStatus::dismissed) {
        QMetaObject::invokeMethod(
            this, [this] { _finish(); }, Qt::QueuedConnection);
        return;
    }
    _anim->reverse();
}

void DesktopOverlayRoute::dismissIntent()
{
    if (_o.barrierDismissible) {
        pop();
    }
}

void DesktopOverlayRoute::_finish()
{
    if (_finished) {
        return;
    }
    _finished = true;
    hide();
    if (_previousFocus) {
        _previousFocus->setFocus(Qt::OtherFocusReason);
    }
    auto result = _result;
    Q_EMIT closed(result->value);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [result] {
            if (!result->done) {
                result->done = true;
                if (result->waiter) {
                    result->waiter.resume();
                }
            }
        },
        Qt::QueuedConnection);
    // Deleted from outside its own event handling, on a later turn.
    QPointer<DesktopOverlayRoute> self(this);
    QPointer<QWidget> host = _inOverlayLayer ? _host : QPointer<QWidget>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, host] {
            if (!self) {
                return;
            }
            if (host) {
                OverlayLayer::of(host)->remove(self.data());
            } else {
                delete self.data();
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<QVariant> DesktopOverlayRoute::result()
{
    auto result = _result;
    co_await Awaiter{result.get()};
    QVariant value = result->value;
    co_return value;
}

QList<DesktopOverlayRoute*> DesktopOverlayRoute::openRoutes(QWidget* anyWidget)
{
    QList<DesktopOverlayRoute*> out;
    for (auto* r : anyWidget->window()->findChildren<DesktopOverlayRoute*>()) {
        if (!r->_finished) {
            out << r;
        }
    }
    return out;
}

void DesktopOverlayRoute::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBarrier(p);
}

void DesktopOverlayRoute::paintBarrier(QPainter& p)
{
    if (qAlpha(_o.barrierColor) > 0) {
        p.fillRect(rect(), qc(withAlpha(_o.barrierColor, qAlpha(_o.barrierColor) / 255.0 * fade())));
    }
}

void DesktopOverlayRoute::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (!_closing) {
            dismissIntent();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void DesktopOverlayRoute::mousePressEvent(QMouseEvent* event)
{
    event->accept(); // never through to what lies beneath
    for (const QRectF& card : cardRects()) {
        if (card.contains(event->position())) {
            return;
        }
    }
    if (!_closing) {
        dismissIntent();
    }
}

void DesktopOverlayRoute::resizeEvent(QResizeEvent*)
{
    layoutPage();
    frameChanged();
}

// ---- a page built by the caller

DesktopPageRoute::DesktopPageRoute(
    QWidget* host, DOverlayOptions options, std::function<QWidget*(DesktopPageRoute&)> builder)
    : DesktopOverlayRoute(host, std::move(options))
{
    DColors::carry(DColors::maybeOf(host), this);
    QWidget* page = builder(*this);
    _page = new DTransformHost(page, this);
}

QList<QRectF> DesktopPageRoute::cardRects() const
{
    return {QRectF(_page->geometry())};
}

void DesktopPageRoute::layoutPage()
{
    const QSize s = _page->sizeHint().boundedTo(size());
    _page->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

void DesktopPageRoute::frameChanged()
{
    if (options().transition) {
        // The caller's transition replaces the route's fade.
        _page->setFrame(options().transition(animation().value(), animation().status()), {0, 0});
        return;
    }
    DPopFrame f;
    if (_bodyPop) {
        f = dPopFrame(animation().value(), animation().status(), QPointF(0, 14), 0.95);
    }
    // The linear fade of the whole page, on top of the body's pop-in.
    f.opacity *= fade();
    _page->setFrame(f, {0, 0});
}

DesktopOverlayRoute* openDesktopOverlay(QWidget* context, bool barrierDismissible,
    std::function<QWidget*(DesktopPageRoute&)> pageBuilder, DOverlayOptions options)
{
    options.barrierDismissible = barrierDismissible;
    auto* route = new DesktopPageRoute(rootOf(context), options, std::move(pageBuilder));
    DColors::carry(DColors::maybeOf(context), route);
    route->open();
    return route;
}

QCoro::Task<QVariant> showDesktopOverlay(QWidget* context, bool barrierDismissible,
    std::function<QWidget*(DesktopPageRoute&)> pageBuilder, DOverlayOptions options)
{
    auto* route = openDesktopOverlay(context, barrierDismissible, std::move(pageBuilder), std::move(options));
    co_return co_await route->result();
}

// ---- standard dialog

double dialogWidth(DDialogSize size)
{
    switch (size) {
    case DDialogSize::small:
        return 380;
    case DDialogSize::medium:
        return 520;
    case DDialogSize::large:
        return 720;
    }
    return 520;
}

namespace {

constexpr int kHeaderH = 16 + 32 + 12;

// The dialog's actions: a line on top, then the buttons in runs that wrap,
// each run aligned to the end, 8 px apart both ways.
class DialogFooter : public DEdgeLine {
public:
    explicit DialogFooter(QWidget* parent)
        : DEdgeLine(true, parent)
    {
    }
    void add(QWidget* button) { _buttons << button; }
    int heightFor(int width) const
    {
        const auto runs = _runs(width);
        const int rows = std::max<int>(1, static_cast<int>(runs.size()));
        return 1 + 12 + rows * _rowHeight() + (rows - 1) * 8 + 16;
    }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        int y = 1 + 12;
        for (const auto& run : _runs(width())) {
            int runWidth = -8;
            for (QWidget* b : run) {
                runWidth += b->sizeHint().width() + 8;
            }
            int x = width() - 24 - runWidth;
            for (QWidget* b : run) {
                b->setGeometry(QRect(QPoint(x, y), b->sizeHint()));
                x += b->sizeHint().width() + 8;
            }
            y += _rowHeight() + 8;
        }
    }

private:
    int _rowHeight() const
    {
        int h = 0;
        for (QWidget* b : _buttons) {
            h = std::max(h, b->sizeHint().height());
        }
        return h;
    }
    QList<QList<QWidget*>> _runs(int width) const
    {
        const int avail = width - 48;
        QList<QList<QWidget*>> runs;
        int used = 0;
        for (QWidget* b : _buttons) {
            const int w = b->sizeHint().width();
            if (runs.isEmpty() || used + 8 + w > avail) {
                runs.append(QList<QWidget*>{b});
                used = w;
            } else {
                runs.last() << b;
                used += 8 + w;
            }
        }
        return runs;
    }
    QList<QWidget*> _buttons;
};

} // namespace

DialogRoute::DialogRoute(
    QWidget* host, QWidget* content, DDialogSize size, const QString& title, DesktopDialog::Options o)
    : DesktopOverlayRoute(host,
        DOverlayOptions{
            o.barrierDismissible, 0, QStringLiteral("dialog"), dmotion::kOverlayIn, dmotion::kOverlayOut, false, {}})
    , _size(size)
{
    setAccessibleDescription(modalBarrierDismissLabel());
    DColors::carry(DColors::maybeOf(host), this);
    _cardWidget = new QWidget;
    _cardWidget->setAccessibleName(title);
    auto* col = new QVBoxLayout(_cardWidget);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* header = new DEdgeLine(false, _cardWidget);
    header->setFixedHeight(kHeaderH);
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(24, 16, 12, 12);
    hrow->addWidget(new DText(
                        title, DType::title(), [](const DColorSet& c) { return c.textPrimary; }, header),
        1);
    _close = new DesktopIconButton(
        dglyphs::close, [this] { pop(); },
        DesktopIconButton::Options{closeLabel(host), 32, 16, std::nullopt, std::nullopt, std::nullopt}, header);
    if (_close->accessibleName().isEmpty()) {
        _close->setAccessibleName(modalBarrierDismissLabel());
    }
    hrow->addWidget(_close);
    col->addWidget(header);

    auto* scroll = new QScrollArea(_cardWidget);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* padded = new QWidget;
    padded->setAutoFillBackground(false);
    auto* pad = new QVBoxLayout(padded);
    pad->setContentsMargins(24, 16, 24, 16);
    pad->addWidget(content);
    scroll->setWidget(padded);
    padded->setAutoFillBackground(false); // setWidget turned it on: the card shows through
    _scroll = scroll;
    col->addWidget(scroll, 1);

    if (o.primary || o.secondary) {
        auto* footer = new DialogFooter(_cardWidget);
        if (o.secondary) {
            const DButtonKind kind = o.secondary->kind == DButtonKind::filled ? DButtonKind::ghost : o.secondary->kind;
            footer->add(new DesktopButton(
                o.secondary->label, o.secondary->handler, kind, DButtonSize::medium, std::nullopt, false, footer));
        }
        if (o.primary) {
            footer->add(new DesktopButton(o.primary->label, o.primary->handler, o.primary->kind, DButtonSize::medium,
                std::nullopt, false, footer));
        }
        footer->setFixedHeight(footer->heightFor(static_cast<int>(dialogWidth(size))));
        _footer = footer;
        col->addWidget(_footer);
    }
    _cardHost = new DTransformHost(_cardWidget, this);
}

QWidget* DialogRoute::card() const
{
    return _cardWidget;
}

QList<DesktopButton*> DialogRoute::footerButtons() const
{
    return _footer != nullptr ? _footer->findChildren<DesktopButton*>() : QList<DesktopButton*>{};
}

QRectF DialogRoute::cardRect() const
{
    return QRectF(_cardHost->geometry());
}

void DialogRoute::layoutPage()
{
    const double w = dialogWidth(_size);
    auto* scroll = static_cast<QScrollArea*>(_scroll);
    scroll->widget()->setFixedWidth(static_cast<int>(w));
    const int contentH = scroll->widget()->sizeHint().height();
    const double natural = kHeaderH + contentH + (_footer != nullptr ? _footer->height() : 0);
    const double h = std::min(natural, std::floor(height() * 0.85));
    _cardHost->setGeometry(QRect(qRound((width() - w) / 2), qRound((height() - h) / 2), qRound(w), qRound(h)));
}

double DialogRoute::blurSigma() const
{
    return 8 * DMotion::eased(animation(), curves::standard());
}

double DialogRoute::scrimAlpha() const
{
    return 0.45 * DMotion::eased(animation(), curves::standard());
}

void DialogRoute::grabBackdrop()
{
    QWidget* window = host()->window();
    _backdrop = blurred(window->grab().toImage(), 8);
}

void DialogRoute::frameChanged()
{
    DPopFrame f = dPopFrame(animation().value(), animation().status(), QPointF(0, 14), 0.95);
    f.opacity *= fade();
    _cardHost->setFrame(f, {0, 0});
}

void DialogRoute::paintBarrier(QPainter& p)
{
    const double page = fade();
    const double e = DMotion::eased(animation(), curves::standard());
    if (!_backdrop.isNull() && e > 0) {
        p.save();
        p.setOpacity(page * e);
        p.drawImage(rect(), _backdrop);
        p.restore();
    }
    const auto& set = DColors::of(this);
    p.fillRect(rect(), qc(withAlpha(set.scrim, 0.45 * e * page)));
    // The card's chrome under its content, through the same pop-in.
    const DPopFrame& f = _cardHost->frame();
    p.save();
    applyPopFrame(p, cardRect(), {0, 0}, f);
    paintElevatedCard(p, cardRect(), kDialogRadius, set.elevated, set.borderSubtle, kModalShadow);
    p.restore();
}

DialogRoute* DesktopDialog::open(
    QWidget* context, QWidget* content, DDialogSize size, const QString& title, Options options)
{
    auto* route = new DialogRoute(rootOf(context), content, size, title, std::move(options));
    DColors::carry(DColors::maybeOf(context), route);
    route->grabBackdrop();
    route->open();
    return route;
}

QCoro::Task<QVariant> DesktopDialog::show(
    QWidget* context, QWidget* content, DDialogSize size, const QString& title, Options options)
{
    auto* route = open(context, content, size, title, std::move(options));
    co_return co_await route->result();
}

DesktopPageRoute* openDesktopDialog(QWidget* context, std::function<QWidget*(DesktopPageRoute&)> builder,
    std::optional<QRgb> barrierColor, bool barrierDismissible)
{
    const DColorSetPtr set = DColors::maybeOf(context);
    const QRgb scrim = barrierColor.value_or(withAlpha(set ? set->scrim : 0xFF000000, 0.5));
    DOverlayOptions o{
        barrierDismissible, scrim, modalBarrierDismissLabel(), dmotion::kOverlayIn, dmotion::kOverlayOut, false, {}};
    auto* route = new DesktopPageRoute(rootOf(context), o, std::move(builder));
    // The caller's themes between it and the root come along.
    DColors::carry(set, route);
    route->setPalette(context->palette());
    route->setFont(context->font());
    route->setBodyPop(true);
    route->open();
    return route;
}

QCoro::Task<QVariant> showDesktopDialog(QWidget* context, std::function<QWidget*(DesktopPageRoute&)> builder,
    std::optional<QRgb> barrierColor, bool barrierDismissible)
{
    auto* route = openDesktopDialog(context, std::move(builder), barrierColor, barrierDismissible);
    co_return co_await route->result();
}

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
