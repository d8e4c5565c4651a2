// The standard dialog: a titled card with a close button, scrolling content
// and a footer of actions over a blurred backdrop.

#include "design/feedback.h"
#include "design/overlays.h"
#include "design/overlays_p.h"
#include "design/texts.h"
#include "l10n/app_localizations.h"
#include "ui/effects.h"
#include "ui/ui_environment.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

using overlay_util::rootOf;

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
    return gaussianBlur(source, sigma);
}

QString closeLabel(const QWidget* w)
{
    if (const auto texts = scope::lookup(w, kLocalizations); texts && *texts) {
        return (*texts)->close();
    }
    return {};
}

} // namespace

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

} // namespace quorvell
