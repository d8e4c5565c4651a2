// The window shell's widgets: the details panel, the dividers, the list and
// thread split and the shell that lays them out under the title bar.

#include "shell/desktop_shell.h"

#include "design/colors.h"
#include "design/texts.h"
#include "design/type.h"
#include "l10n/app_localizations.h"
#include "shell/shortcuts_help.h"
#include "shell/window_chrome.h"
#include "ui/animation_controller.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quorvell {

// ---- details panel

DetailsPanel::DetailsPanel(bool open, double width, QWidget* parent)
    : QWidget(parent)
    , _open(open)
    , _width(width)
    , _anim(this, 220, 180)
{
    _anim.setInitial(open ? 1 : 0);
    DColors::follow(this, [this] { update(); });
}

double DetailsPanel::_t() const
{
    if (!_anim.exists()) {
        return _open ? 1 : 0;
    }
    const auto& c = const_cast<DLazyAnimation&>(_anim).get();
    return std::clamp(DMotion::eased(c, curves::standard()), 0.0, 1.0);
}

double DetailsPanel::slotWidth() const
{
    const double w = _width * _t();
    return w < 0.5 ? 0 : w;
}

void DetailsPanel::setOpen(bool open)
{
    if (open == _open) {
        return;
    }
    _open = open;
    const bool first = !_anim.exists();
    auto& c = _anim.get();
    if (first) {
        connect(&c, &AnimationController::valueChanged, this, [this] {
            _place();
            Q_EMIT slotWidthChanged();
        });
    }
    if (open) {
        c.forward();
    } else {
        c.reverse();
    }
    Q_EMIT slotWidthChanged();
}

void DetailsPanel::setPanelWidth(double width)
{
    if (width == _width) {
        return;
    }
    _width = width; // a width change alone is not animated
    _place();
    Q_EMIT slotWidthChanged();
}

void DetailsPanel::setContent(QWidget* content)
{
    if (_content && _content != content) {
        _content->hide();
        _content->deleteLater();
    }
    _content = content;
    if (content != nullptr) {
        content->setParent(this);
        content->show();
    }
    _place();
}

QSize DetailsPanel::sizeHint() const
{
    return {static_cast<int>(std::ceil(slotWidth())), 400};
}

void DetailsPanel::_place()
{
    // The full-width panel, shifted so its right edge stays on the slot's.
    // Never hidden: a hidden panel would mute its own animation. The shell
    // gives it no width instead.
    const double t = _t();
    if (_content) {
        const int shift = static_cast<int>(std::round(-_width * (1 - t)));
        _content->setGeometry(shift + 1, 0, static_cast<int>(_width) - 1, height());
    }
    update();
}

void DetailsPanel::resizeEvent(QResizeEvent*)
{
    _place();
}

void DetailsPanel::paintEvent(QPaintEvent*)
{
    const double t = _t();
    if (slotWidth() <= 0) {
        return;
    }
    QPainter p(this);
    p.setOpacity(t);
    const auto& c = DColors::of(this);
    const double shift = -_width * (1 - t);
    p.fillRect(QRectF(shift, 0, _width, height()), qc(c.detailsPanel));
    p.fillRect(QRectF(shift, 0, 1, height()), qc(c.borderSubtle));
}

// ---- divider

ResizableDivider::ResizableDivider(
    Callbacks callbacks, double width, bool showLine, std::optional<double> linePosition, QWidget* parent)
    : QWidget(parent)
    , _cb(std::move(callbacks))
    , _width(width)
    , _showLine(showLine)
    , _linePosition(linePosition)
    , _color(this, 120)
    , _lineWidth(this, 120)
{
    setCursor(Qt::SizeHorCursor);
    setFixedWidth(static_cast<int>(std::ceil(width)));
    DColors::follow(this, [this] { _refresh(); });
    _color.jump(_showLine ? DColors::of(this).borderSubtle : 0);
    _lineWidth.jump(1);
}

double ResizableDivider::lineWidth() const
{
    return _lineWidth.value();
}

QRgb ResizableDivider::lineColor() const
{
    return _color.value();
}

void ResizableDivider::_refresh()
{
    const auto& c = DColors::of(this);
    const bool lit = _hovered || dragging();
    _color.set(lit ? c.accentPrimary : (_showLine ? c.borderSubtle : 0));
    _lineWidth.set(lit ? 2 : 1);
    update();
}

void ResizableDivider::enterEvent(QEnterEvent*)
{
    _hovered = true;
    _refresh();
}

void ResizableDivider::leaveEvent(QEvent*)
{
    _hovered = false;
    _refresh();
}

void ResizableDivider::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        return;
    }
    if (_cb.onDragStart) {
        _cb.onDragStart();
    }
    _lastX = e->globalPosition().x();
    _refresh();
    e->accept();
}

void ResizableDivider::mouseMoveEvent(QMouseEvent* e)
{
    if (!_lastX) {
        return;
    }
    const double x = e->globalPosition().x();
    const double delta = x - *_lastX;
    _lastX = x;
    if (delta != 0 && _cb.onDrag) {
        auto drag = _cb.onDrag; // the shell may rebuild what holds this divider
        drag(delta);
    }
}

void ResizableDivider::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !_lastX) {
        return;
    }
    _lastX.reset();
    _refresh();
    if (_cb.onDragEnd) {
        _cb.onDragEnd();
    }
}

void ResizableDivider::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && _cb.onReset) {
        _cb.onReset();
    }
}

void ResizableDivider::paintEvent(QPaintEvent*)
{
    const QRgb color = _color.value();
    if (qAlpha(color) == 0) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double lw = _lineWidth.value();
    const double centre = _linePosition.value_or(_width / 2);
    p.fillRect(QRectF(centre - lw / 2, 0, lw, height()), qc(color));
}

// ---- list and thread

ListThreadSplit::ListThreadSplit(const DesktopShellApi& api, QWidget* list, QWidget* thread, QWidget* parent)
    : QWidget(parent != nullptr ? parent : api.host)
    , _api(api)
    , _list(api.navFrame ? api.navFrame(list, this) : list)
    , _thread(thread)
{
    _list->setParent(this);
    _thread->setParent(this);
    DesktopShellState* state = api.state;
    _divider = new ResizableDivider({[state](double d) { state->_dragList(d); }, [state] { state->_resetList(); },
                                        [state] { state->_endListDrag(); }, [state] { state->_endListDrag(); }},
        9, false, 1.5, this);
    DColors::follow(this, [this] { update(); });
    connect(api.shell, &DesktopShell::layoutChanged, this, [this] { _relayout(); });
    _relayout();
}

void ListThreadSplit::_relayout()
{
    const int lw = static_cast<int>(std::round(_api.state->shownListWidth()));
    _list->setGeometry(0, 0, lw, height());
    _thread->setGeometry(lw + 1, 0, std::max(0, width() - lw - 1), height());
    _divider->setGeometry(lw - 1, 0, 9, height());
    _divider->raise();
    update();
}

void ListThreadSplit::resizeEvent(QResizeEvent*)
{
    _relayout();
}

void ListThreadSplit::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int lw = static_cast<int>(std::round(_api.state->shownListWidth()));
    p.fillRect(QRect(lw, 0, 1, height()), qc(DColors::of(this).borderSubtle));
}

// ---- list pane frame

DesktopNavFrame::DesktopNavFrame(
    QWidget* list, IslandsBuilder islands, IslandsBuilder callBar, bool compact, QWidget* parent)
    : QWidget(parent)
    , _list(list)
    , _islandsBuilder(std::move(islands))
    , _callBarBuilder(std::move(callBar))
    , _compact(compact)
{
    _list->setParent(this);
    DColors::follow(this, [this] { update(); });
    _build();
}

void DesktopNavFrame::setCompact(bool compact)
{
    if (compact == _compact) {
        return;
    }
    _compact = compact;
    _build();
}

void DesktopNavFrame::_build()
{
    for (QPointer<QWidget>* slot : {&_islands, &_callBar}) {
        if (*slot) {
            (*slot)->hide();
            (*slot)->deleteLater();
        }
    }
    _islands = _islandsBuilder ? _islandsBuilder(_compact, this) : nullptr;
    _callBar = _callBarBuilder ? _callBarBuilder(_compact, this) : nullptr;
    for (QWidget* w : {_islands.data(), _callBar.data()}) {
        if (w != nullptr) {
            w->setParent(this);
            w->show();
        }
    }
    _relayout();
}

double DesktopNavFrame::bottomReserve() const
{
    double group = 0;
    for (QWidget* w : {_islands.data(), _callBar.data()}) {
        if (w != nullptr) {
            group += w->sizeHint().height();
        }
    }
    if (group <= 0) {
        return _compact ? 244 : 90;
    }
    return group + 16 + 12;
}

void DesktopNavFrame::_relayout()
{
    _list->setGeometry(rect());
    const int inset = _compact ? 10 : 14;
    int bottom = height() - 16;
    if (_islands) {
        // The islands keep room around them for their shadows and badges.
        const QSize hint = _islands->sizeHint();
        const int m = _islands->property("shadowMargin").toInt();
        const int w = _compact ? hint.width() : width() - 2 * inset + 2 * m;
        const int x = _compact ? (width() - w) / 2 : inset - m;
        _islands->setGeometry(x, bottom - hint.height() + m, w, hint.height());
        bottom -= hint.height() - 2 * m;
        _islands->raise();
    }
    if (_callBar) {
        const int h = _callBar->sizeHint().height();
        _callBar->setGeometry(inset, bottom - h, width() - 2 * inset, h);
        _callBar->raise();
    }
    update();
}

void DesktopNavFrame::resizeEvent(QResizeEvent*)
{
    _relayout();
}

// ---- shell

namespace {

QString panelText(const QWidget* w, bool open)
{
    if (const auto texts = scope::lookup(w, kLocalizations); texts && *texts) {
        return open ? (*texts)->desktopHidePanel() : (*texts)->desktopShowPanel();
    }
    return open ? QStringLiteral("Hide the panel") : QStringLiteral("Show the panel");
}

// The trailing group of the bar: room for the do-not-disturb button (absent
// until a notification service runs), 2 pixels, the details toggle.
class TrailGroup : public QWidget {
public:
    explicit TrailGroup(QWidget* toggle)
        : _toggle(toggle)
    {
        toggle->setParent(this);
        toggle->move(0, 0);
    }
    QSize sizeHint() const override { return _toggle->size(); }

private:
    QWidget* _toggle;
};

} // namespace

DesktopShell::DesktopShell(Config config, Scheduler& scheduler, PreferencesStore* prefs, QWidget* parent)
    : QWidget(parent)
    , _config(std::move(config))
    , _state(_config.initialSection, scheduler, prefs)
    , _chrome(new DesktopWindowChrome(this))
    , _body(new QWidget(this))
{
    setFocusPolicy(Qt::ClickFocus); // the shortcuts work before anything else is focused
    if (!_config.actions.showShortcutsHelp) {
        _config.actions.showShortcutsHelp = [this] { showShortcutsHelp(this); };
    }
    DColors::follow(this, [this] { update(); });
    _detailsDivider = new ResizableDivider(
        {[this](double d) { _state._dragDetails(d); }, [this] { _state._resetDetails(); }, nullptr, nullptr}, 8, true,
        std::nullopt, _body);
    _details = new DetailsPanel(false, panes::kDetailsDefault, _body);
    connect(_details, &DetailsPanel::slotWidthChanged, this, [this] { _relayout(); });

    _detailsToggle = new ChromeButton(DGlyph::of(IconId::detailsPanel), panelText(this, false), nullptr,
        ChromeButton::Style{30, 9, 19, true, false, true});
    _chrome->setTrail(new TrailGroup(_detailsToggle));
    if (_config.searchFieldBuilder) {
        _chrome->setSearch(_config.searchFieldBuilder(_chrome));
    }
    if (_config.nowPlayingBuilder) {
        _chrome->setIsland(_config.nowPlayingBuilder(_chrome));
    }
    _state.setOnChange([this] { _rebuild(); });
    _state._restoreWidths();
    _rebuild();
}

DesktopShell::~DesktopShell()
{
    _state.setOnChange(nullptr);
    _state.dispose();
}

void DesktopShell::_rebuild()
{
    const DesktopSection section = _state.section();
    DesktopShellApi api{this, &_state, _body, {}};
    api.navFrame = [this, section](QWidget* list, QWidget* parent) -> QWidget* {
        auto islands = [this, section](bool compact, QWidget* in) -> QWidget* {
            if (!_config.navIslandsBuilder) {
                return nullptr;
            }
            return _config.navIslandsBuilder(
                section, [this](DesktopSection s) { _state._selectSection(s); }, compact, in);
        };
        auto* frame = new DesktopNavFrame(list, islands, _config.callBarBuilder, _state.listCompact(), parent);
        connect(this, &DesktopShell::layoutChanged, frame, [this, frame] { frame->setCompact(_state.listCompact()); });
        return frame;
    };
    if (_builtSection != section) {
        _builtSection = section;
        if (_sectionView) {
            _sectionView->hide();
            _sectionView->deleteLater();
        }
        _sectionView = _config.sectionBuilder ? _config.sectionBuilder(section, api) : new QWidget;
        _sectionView->setParent(_body);
        _sectionView->show();
        _details->setContent(_config.detailsBuilder ? _config.detailsBuilder(section, api) : nullptr);
        _chrome->setLead(
            new DesktopBreadcrumbs(_config.breadcrumbs ? _config.breadcrumbs(section) : QStringList{toText(section)}));
    }
    const bool open = _state.detailsOpen();
    _detailsToggle->setOpen(open);
    _detailsToggle->setTooltip(panelText(this, open));
    _detailsToggle->setOnTap(DesktopShellState::sectionHasDetails(section)
            ? std::function<void()>([this] { _state._toggleDetails(); })
            : std::function<void()>());
    _details->setOpen(open);
    _relayout();
}

void DesktopShell::_relayout()
{
    _chrome->setGeometry(0, 0, width(), DesktopWindowChrome::kHeight);
    _body->setGeometry(0, DesktopWindowChrome::kHeight, width(), std::max(0, height() - DesktopWindowChrome::kHeight));
    const auto layout = _state.layout(width());
    _details->setPanelWidth(layout.detailsWidth);
    const int slot = static_cast<int>(std::round(_details->slotWidth()));
    const int divider = layout.detailsOpen ? 8 : 0;
    const int h = _body->height();
    const int sectionW = std::max(0, width() - slot - divider);
    if (_sectionView) {
        _sectionView->setGeometry(0, 0, sectionW, h);
    }
    _detailsDivider->setVisible(layout.detailsOpen);
    _detailsDivider->setGeometry(sectionW, 0, 8, h);
    _details->setGeometry(sectionW + divider, 0, slot, h);
    Q_EMIT layoutChanged();
    update();
}

void DesktopShell::resizeEvent(QResizeEvent*)
{
    _relayout();
}

void DesktopShell::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), qc(DColors::of(this).bg));
}

void DesktopShell::showEvent(QShowEvent*)
{
    if (QApplication::focusWidget() == nullptr || !isAncestorOf(QApplication::focusWidget())) {
        setFocus(Qt::OtherFocusReason);
    }
}

void DesktopShell::keyPressEvent(QKeyEvent* event)
{
    // Here only when the focused control left the key alone.
    if (applyShellShortcut(_state, _config.actions, event->key(), event->modifiers())) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace quorvell
