#include "design/feedback.h"

#include "design/type.h"
#include "ui/overlay_layer.h"
#include "ui/ui_environment.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quorvell {

QString desktopErrorText(const QString& error)
{
    static const char* const prefixes[] = {"Bad state: ", "StateError: ", "Exception: ", "FormatException: ",
        "TimeoutException: ", "SocketException: ", "HttpException: "};
    const QString text = error.trimmed();
    for (const char* prefix : prefixes) {
        const QLatin1String p(prefix);
        if (text.startsWith(p)) {
            return text.mid(p.size()).trimmed();
        }
    }
    return text;
}

QString desktopErrorText(const std::exception& error)
{
    return desktopErrorText(QString::fromUtf8(error.what()));
}

void paintElevatedCard(
    QPainter& p, const QRectF& card, double radius, QRgb fill, QRgb border, const DShadow& shadow, double opacity)
{
    p.save();
    p.setOpacity(p.opacity() * opacity);
    p.setPen(Qt::NoPen);
    // The shadow as a few widening, fading rounded rectangles: a cheap
    // stand-in for a Gaussian of the design's blur radius.
    const int steps = 16;
    const QColor base = qc(shadow.color);
    for (int i = steps; i >= 1; --i) {
        const double spread = shadow.blur / 2.0 * i / steps;
        QColor c = base;
        c.setAlphaF(base.alphaF() / (steps * 2.2));
        p.setBrush(c);
        p.drawRoundedRect(card.translated(shadow.dx, shadow.dy * 0.5).adjusted(-spread, -spread, spread, spread),
            radius + spread, radius + spread);
    }
    p.setBrush(qc(fill));
    p.setPen(QPen(qc(border), 1));
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.restore();
}

// ---- snackbar

namespace {
constexpr int kSnackMargin = 24;
constexpr int kSnackZ = 300;
constexpr double kShadowPad = 40; // room around the card for its shadow
} // namespace

DGlyph SnackbarLayer::glyphFor(DSnackKind kind)
{
    switch (kind) {
    case DSnackKind::info:
        return dglyphs::infoOutline;
    case DSnackKind::success:
        return dglyphs::checkCircle;
    case DSnackKind::warning:
        return dglyphs::warning;
    case DSnackKind::error:
        return dglyphs::error;
    }
    return dglyphs::infoOutline;
}

QRgb SnackbarLayer::colorFor(DSnackKind kind, const DColorSet& set)
{
    switch (kind) {
    case DSnackKind::info:
        return set.accentPrimary;
    case DSnackKind::success:
        return set.success;
    case DSnackKind::warning:
        return set.warning;
    case DSnackKind::error:
        return set.danger;
    }
    return set.accentPrimary;
}

SnackbarLayer::SnackbarLayer(const QString& message, DSnackOptions options, QWidget* window)
    : QWidget(window)
    , _message(message)
    , _o(std::move(options))
    , _window(window)
{
    setAccessibleName(message);
    window->installEventFilter(this);
}

SnackbarLayer::~SnackbarLayer()
{
    if (_scheduler != nullptr) {
        if (_reverseTimer) {
            _scheduler->cancel(*_reverseTimer);
        }
        if (_removeTimer) {
            _scheduler->cancel(*_removeTimer);
        }
    }
}

double SnackbarLayer::progress() const
{
    return _c ? _c->value() : 0.0;
}

AnimationStatus SnackbarLayer::status() const
{
    return _c ? _c->status() : AnimationStatus::dismissed;
}

QSize SnackbarLayer::_cardSize() const
{
    const QFontMetricsF body(DType::body().font());
    const QFontMetricsF label(DType::label().font());
    const double actionW = _o.actionLabel.isEmpty() ? 0 : 12 + label.horizontalAdvance(_o.actionLabel) + 16;
    const double fixed = 32 + 18 + 12 + actionW;
    const double textW = std::ceil(body.horizontalAdvance(_message)) + 1;
    const double w = std::clamp(fixed + textW, 280.0, 420.0);
    const double maxText = w - fixed;
    const QRectF bound = body.boundingRect(QRectF(0, 0, maxText, 10000), Qt::TextWordWrap, _message);
    const double lines = std::max(1.0, std::round(bound.height() / body.lineSpacing()));
    const double h = 24 + std::max(20.0 * lines, 18.0);
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
}

QSize SnackbarLayer::sizeHint() const
{
    const QSize card = _cardSize();
    return card + QSize(static_cast<int>(2 * kShadowPad), static_cast<int>(2 * kShadowPad));
}

void SnackbarLayer::_place()
{
    if (!_window) {
        return;
    }
    const QSize card = _cardSize();
    const QSize full = sizeHint();
    const int x = _window->width() - kSnackMargin - card.width() - static_cast<int>(kShadowPad);
    const int y = _window->height() - kSnackMargin - card.height() - static_cast<int>(kShadowPad);
    setGeometry(QRect(QPoint(x, y), full));
    // Only the card takes the pointer.
    setMask(QRegion(QRect(QPoint(static_cast<int>(kShadowPad), static_cast<int>(kShadowPad)), card)));
    const QRectF inner = QRectF(kShadowPad, kShadowPad, card.width(), card.height()).adjusted(16, 12, -16, -12);
    const QFontMetricsF label(DType::label().font());
    const double actionW = _o.actionLabel.isEmpty() ? 0 : label.horizontalAdvance(_o.actionLabel) + 16;
    _actionRect = actionW > 0 ? QRectF(inner.right() - actionW, inner.center().y() - 14, actionW, 28) : QRectF();
}

bool SnackbarLayer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window && event->type() == QEvent::Resize) {
        _place();
    }
    return false;
}

void SnackbarLayer::_start(Scheduler& scheduler)
{
    _scheduler = &scheduler;
    _c = std::make_unique<AnimationController>(
        *UiEnvironment::of(this).frameClock, this, dmotion::kSnackIn, dmotion::kSnackOut);
    connect(_c.get(), &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    _c->forward();
    QPointer<SnackbarLayer> self(this);
    _reverseTimer = scheduler.singleShot(_o.durationMs, [self] {
        if (self) {
            self->_reverseTimer.reset();
            self->_c->reverse();
        }
    });
}

void SnackbarLayer::paintEvent(QPaintEvent*)
{
    if (!_c) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const auto& set = DColors::of(this);
    const double v = std::clamp(_c->value(), 0.0, 1.0);
    const double e = DMotion::eased(*_c);
    const double opacity = curves::easeOut()(v);
    p.translate((1 - e) * 28, 0);
    const QSize card = _cardSize();
    const QRectF box(kShadowPad, kShadowPad, card.width(), card.height());
    paintElevatedCard(p, box, kMenuRadius, set.elevated, set.borderSubtle, kFloatingShadow, opacity);
    p.setOpacity(opacity);
    const QRectF inner = box.adjusted(16, 12, -16, -12);
    const QFontMetricsF label(DType::label().font());
    const double actionW = _o.actionLabel.isEmpty() ? 0 : label.horizontalAdvance(_o.actionLabel) + 16;
    paintGlyph(
        p, QRectF(inner.left(), inner.center().y() - 9, 18, 18), glyphFor(_o.kind), 18, qc(colorFor(_o.kind, set)));
    const QRectF text(
        inner.left() + 30, inner.top(), inner.width() - 30 - (actionW > 0 ? actionW + 12 : 0), inner.height());
    p.setFont(DType::body().font());
    p.setPen(qc(set.textPrimary));
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, _message);
    if (actionW > 0) {
        p.setFont(DType::label().font());
        p.setPen(qc(_o.onAction ? set.accentPrimary : set.textDisabled));
        p.drawText(_actionRect, Qt::AlignCenter, _o.actionLabel);
    }
}

void SnackbarLayer::mousePressEvent(QMouseEvent* event)
{
    _actionDown = _actionRect.contains(event->position());
    event->accept();
}

void SnackbarLayer::mouseReleaseEvent(QMouseEvent* event)
{
    // The action runs its handler; the snackbar stays until its timer.
    if (_actionDown && _actionRect.contains(event->position()) && _o.onAction) {
        auto action = _o.onAction;
        action();
    }
    _actionDown = false;
    event->accept();
}

void DesktopSnackbar::show(QWidget* context, const QString& message, DSnackOptions options)
{
    showIn(context, message, std::move(options), DColors::maybeOf(context));
}

void DesktopSnackbar::showIn(QWidget* overlayHost, const QString& message, DSnackOptions options, DColorSetPtr palette)
{
    if (overlayHost == nullptr) {
        return;
    }
    QWidget* window = overlayHost->window();
    auto* layer = new SnackbarLayer(message, std::move(options), window);
    DColors::carry(palette, layer);
    OverlayLayer::of(window)->insert(layer, kSnackZ);
    layer->_place();
    Scheduler& scheduler = *UiEnvironment::of(window).scheduler;
    layer->_start(scheduler);
    // Removed after the display time and 400 ms, only if still in the layer.
    QPointer<SnackbarLayer> entry(layer);
    QPointer<QWidget> win(window);
    layer->_removeTimer = scheduler.singleShot(layer->_o.durationMs + 400, [entry, win] {
        if (entry && win) {
            entry->_removeTimer.reset();
            OverlayLayer* overlay = OverlayLayer::of(win);
            if (overlay->entries().contains(entry.data())) {
                overlay->remove(entry.data());
            }
        }
    });
}

// ---- tooltip

namespace {

class TooltipBubble : public QWidget {
public:
    TooltipBubble(const QString& text, QWidget* window)
        : QWidget(window)
        , _text(text)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize cardSize() const
    {
        const QFontMetricsF fm(DType::caption().font());
        return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(_text) + 24)), 16 + 8);
    }
    static constexpr int kPad = 24;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto& set = DColors::of(this);
        const QRectF card(kPad, kPad, cardSize().width(), cardSize().height());
        paintElevatedCard(p, card, kTooltipRadius, set.elevated, set.borderSubtle, kFloatingShadow);
        p.setFont(DType::caption().font());
        p.setPen(qc(set.textPrimary));
        p.drawText(card, Qt::AlignCenter, _text);
    }

private:
    QString _text;
};

constexpr int kTooltipZ = 400;
constexpr int kTooltipOffset = 24; // from the child's centre to the card's near edge

} // namespace

DesktopTooltip::DesktopTooltip(QWidget* child, const QString& message)
    : QObject(child)
    , _child(child)
    , _message(message)
{
    child->setAttribute(Qt::WA_Hover);
    child->installEventFilter(this);
}

DesktopTooltip::~DesktopTooltip()
{
    if (_timer && _scheduler != nullptr) {
        _scheduler->cancel(*_timer);
    }
    if (_bubble) {
        delete _bubble.data();
    }
}

bool DesktopTooltip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _child) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Enter:
        _arm();
        break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::Hide:
        _hide();
        break;
    default:
        break;
    }
    return false;
}

void DesktopTooltip::_arm()
{
    _hide();
    if (_message.isEmpty()) {
        return;
    }
    const auto env = scope::lookup(_child.data(), kUiEnvironment);
    if (!env || env->scheduler == nullptr) {
        return;
    }
    _scheduler = env->scheduler;
    // The wait is not motion: it stays when motion is reduced.
    QPointer<DesktopTooltip> self(this);
    _timer = _scheduler->singleShot(dmotion::kTooltipWait, [self] {
        if (self) {
            self->_timer.reset();
            self->_show();
        }
    });
}

void DesktopTooltip::_hide()
{
    if (_timer && _scheduler != nullptr) {
        _scheduler->cancel(*_timer);
        _timer.reset();
    }
    if (_bubble) {
        // Later: a hide may come from the window hiding its children, which
        // must not lose one of them in the middle.
        _bubble->hide();
        _bubble->deleteLater();
        _bubble.clear();
    }
}

void DesktopTooltip::_show()
{
    if (!_child || !_child->isVisible()) {
        return;
    }
    QWidget* window = _child->window();
    auto* bubble = new TooltipBubble(_message, window);
    DColors::carry(DColors::maybeOf(_child), bubble);
    const QSize card = bubble->cardSize();
    const QRect anchor(_child->mapTo(window, QPoint(0, 0)), _child->size());
    const int cx = anchor.center().x();
    int y = anchor.center().y() - kTooltipOffset - card.height();
    if (y < 0) {
        y = anchor.center().y() + kTooltipOffset; // no room above
    }
    int x = std::clamp(cx - card.width() / 2, 0, std::max(0, window->width() - card.width()));
    const int pad = TooltipBubble::kPad;
    bubble->setGeometry(QRect(x - pad, y - pad, card.width() + 2 * pad, card.height() + 2 * pad));
    bubble->setAccessibleName(_message);
    OverlayLayer::of(window)->insert(bubble, kTooltipZ, /*passThrough*/ true);
    _bubble = bubble;
}

} // namespace quorvell
