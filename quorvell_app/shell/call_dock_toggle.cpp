// The call dock's toggle pill and its device chevron.

#include "shell/call_dock_toggle.h"

#include "design/feedback.h"
#include "design/texts.h"
#include "design/type.h"
#include "l10n/app_localizations.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

#include <cmath>

namespace quorvell {

CallDockColors callDockColors(const CallDockStyle& s, bool hovered, bool pressed, const DColorSet& c)
{
    if (s.danger) {
        return {c.danger, c.danger, withAlpha(c.danger, pressed ? 0.28 : 0.16)};
    }
    if (s.accent) {
        return {0xFFFFFFFF, 0xFFFFFFFF, withAlpha(c.accentPrimary, pressed ? 0.95 : hovered ? 0.88 : 0.78)};
    }
    const QRgb fill = withAlpha(c.textPrimary, pressed ? 0.12 : hovered ? 0.08 : 0.05);
    const QRgb glyph = s.active || s.neutralOff ? c.textPrimary : c.danger;
    return {glyph, c.textSecondary, fill};
}

namespace {

DTextStyle dockLabelStyle()
{
    const DTextStyle tiny = DType::tiny();
    const double factor = tiny.lineHeight / tiny.font().pixelSize();
    return tiny.withSize(11.5, 11.5 * factor).withWeight(600);
}

// The narrow button beside the pill that opens the device picker.
class DeviceChevron : public DControl {
public:
    DeviceChevron(QWidget* parent)
        : DControl(parent)
        , _fill(this, 120)
        , _press(this, 0.9)
    {
        setFixedSize(28, 40);
        connect(_hover, &HoverListener::changed, this, [this] { refresh(); });
    }
    void refresh()
    {
        const auto& c = colors();
        _fill.set(withAlpha(c.textPrimary, _hover->pressed() ? 0.12 : _hover->hovered() ? 0.08 : 0.05));
        _press.setPressed(_hover->pressed());
        update();
    }
    bool enabledNow = true;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(rect());
        const QTransform base = p.transform();
        p.translate(box.center());
        p.scale(_press.scale(), _press.scale());
        p.translate(-box.center());
        p.setOpacity(enabledNow ? 1 : 0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(qc(_fill.value()));
        p.drawRoundedRect(box, 12, 12);
        p.setFont(iconFont(14));
        p.setPen(qc(colors().textSecondary));
        p.drawText(box, Qt::AlignCenter, iconText(IconId::expandMore));
        p.setOpacity(1);
        p.setTransform(base);
        paintFocusRing(p, box, 12);
    }

private:
    DColorTween _fill;
    DPressScale _press;
};

} // namespace

CallDockToggle::CallDockToggle(Options options, QWidget* parent)
    : DControl(parent)
    , _fill(this, 180)
    , _press(this, 0.94)
    , _morph(this, DMorphStyle::spin)
{
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
    setOptions(std::move(options));
}

void CallDockToggle::setOptions(Options options)
{
    _o = std::move(options);
    setAccessibleName(_o.label);
    if (_tooltip == nullptr) {
        _tooltip = new DesktopTooltip(this, _o.tooltip);
    } else {
        _tooltip->setMessage(_o.tooltip);
    }
    _hover->setOnTap(_o.enabled && _o.onTap ? std::function<void()>([this] {
        auto tap = _o.onTap;
        tap();
    })
                                            : std::function<void()>());
    setCursor(_o.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (_o.onPickDevice && _chevron == nullptr) {
        auto* chevron = new DeviceChevron(this);
        _chevron = chevron;
        QString tip = QStringLiteral("Choose a device");
        if (const auto t = scope::lookup(parentWidget(), kLocalizations); t && *t) {
            tip = (*t)->desktopCallPickDevice();
        }
        new DesktopTooltip(chevron, tip);
        chevron->setAccessibleName(tip);
    } else if (!_o.onPickDevice && _chevron != nullptr) {
        delete _chevron;
        _chevron = nullptr;
    }
    if (_chevron != nullptr) {
        auto* chevron = static_cast<DeviceChevron*>(_chevron);
        chevron->enabledNow = _o.enabled;
        chevron->hover().setOnTap(_o.enabled ? std::function<void()>([this] {
            auto pick = _o.onPickDevice;
            if (pick) {
                pick(_chevron);
            }
        })
                                             : std::function<void()>());
        chevron->setCursor(_o.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        chevron->show();
    }
    setFixedSize(sizeHint());
    _morph.set(_o.icon, shownColors().glyph);
    _refresh();
}

CallDockColors CallDockToggle::shownColors() const
{
    // A disabled toggle never counts as pressed, but still follows the hover.
    return callDockColors(_o.style, _hover->hovered(), _o.enabled && _hover->pressed(), colors());
}

void CallDockToggle::_refresh()
{
    const CallDockColors c = shownColors();
    _fill.set(c.fill);
    _press.setPressed(_o.enabled && _hover->pressed());
    _morph.set(_o.icon, c.glyph);
    update();
}

double CallDockToggle::_bodyWidth() const
{
    const QFontMetricsF fm(dockLabelStyle().font());
    return std::ceil(12 + 18 + 7 + fm.horizontalAdvance(_o.label) + 12);
}

QSize CallDockToggle::sizeHint() const
{
    const int body = static_cast<int>(_bodyWidth());
    return {body + (_chevron != nullptr ? 2 + 28 : 0), 40};
}

void CallDockToggle::resizeEvent(QResizeEvent*)
{
    if (_chevron != nullptr) {
        _chevron->move(static_cast<int>(_bodyWidth()) + 2, 0);
    }
}

void CallDockToggle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF body(0, 0, _bodyWidth(), 40);
    const QTransform base = p.transform();
    p.translate(body.center());
    p.scale(_press.scale(), _press.scale());
    p.translate(-body.center());
    p.setOpacity(_o.enabled ? 1 : 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(qc(_fill.value()));
    p.drawRoundedRect(body, 12, 12);
    _morph.paint(p, QRectF(12, 11, 18, 18), 18);
    p.setFont(dockLabelStyle().font());
    p.setPen(qc(shownColors().label));
    p.drawText(QRectF(12 + 18 + 7, 0, body.width() - 12 - 18 - 7, 40), Qt::AlignLeft | Qt::AlignVCenter, _o.label);
    p.setOpacity(1);
    p.setTransform(base);
    paintFocusRing(p, body, 12);
}

namespace {

class CallDockAccessible : public QAccessibleWidget {
public:
    explicit CallDockAccessible(CallDockToggle* w)
        : QAccessibleWidget(w, QAccessible::Button)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        const auto& o = static_cast<CallDockToggle*>(widget())->options();
        s.disabled = !o.enabled;
        if (!o.style.danger) {
            s.checkable = true;
            s.checked = o.style.active;
        }
        return s;
    }
};

QAccessibleInterface* callDockFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("quorvell::CallDockToggle")) {
        return new CallDockAccessible(static_cast<CallDockToggle*>(object));
    }
    return nullptr;
}

} // namespace

void installCallDockAccessibility()
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(callDockFactory);
    }
}

} // namespace quorvell
