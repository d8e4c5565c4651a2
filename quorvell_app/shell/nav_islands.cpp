// The navigation islands under the conversation list.

#include "shell/nav_islands.h"

#include "design/avatar.h"
#include "design/colors.h"
#include "design/feedback.h"
#include "design/texts.h"
#include "design/type.h"
#include "l10n/app_localizations.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace nav_islands {

QString badgeText(int count)
{
    if (count <= 0) {
        return {};
    }
    return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

double rowWidth(double offered)
{
    return std::max(offered, 232.0);
}

double utilityWidth(double offered)
{
    return std::clamp((rowWidth(offered) - 12) * 0.38, 112.0, 128.0);
}

} // namespace nav_islands

namespace {

Curve overshootCurve()
{
    return curves::cubic(0.34, 1.3, 0.64, 1.0);
}

const AppLocalizations* textsOf(const QWidget* w)
{
    if (const auto t = scope::lookup(w, kLocalizations); t && *t) {
        return t->get();
    }
    return nullptr;
}

// A soft shadow: a few widening translucent copies of the shape.
void paintSoftShadow(QPainter& p, const QRectF& box, double radius, double dy, double blur, QRgb color)
{
    const int steps = 6;
    for (int i = steps; i >= 1; --i) {
        const double spread = blur / 2.0 * i / steps;
        p.setBrush(qc(withAlpha(color, qAlpha(color) / 255.0 / steps)));
        p.drawRoundedRect(
            box.translated(0, dy).adjusted(-spread, -spread, spread, spread), radius + spread, radius + spread);
    }
}

} // namespace

// ---- button

NavButton::NavButton(
    QString label, QString tooltip, DGlyph icon, std::function<void()> onTap, bool compact, QWidget* parent)
    : DControl(parent)
    , _icon(icon)
    , _onTap(std::move(onTap))
    , _compact(compact)
    , _scale(this, 380, curves::cubic(0.34, 1.56, 0.64, 1.0))
    , _turns(this, 520, overshootCurve())
    , _fill(this, 120)
{
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    _scale.jump(1);
    _turns.jump(0);
    if (!tooltip.isEmpty()) {
        _tooltip = new DesktopTooltip(this, tooltip);
    }
    _hover->setOnTap([this] {
        if (_spinOnTap) {
            ++_spins;
            _turns.set(_spins / 6.0, DMotion::of(this, 520));
        }
        if (_onTap) {
            auto tap = _onTap;
            tap();
        }
    });
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
}

void NavButton::setSelected(bool selected)
{
    _selected = selected;
    _refresh();
}

void NavButton::setBadge(int count, bool dot)
{
    _badge = count;
    _dot = dot;
    update();
}

void NavButton::setContent(QWidget* content)
{
    _content = content;
    content->setParent(this);
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->show();
    resizeEvent(nullptr);
}

void NavButton::setStatusDot(std::optional<QRgb> color)
{
    _statusDot = color;
    update();
}

void NavButton::resizeEvent(QResizeEvent*)
{
    if (_content != nullptr) {
        const QSize s = _content->size();
        _content->move((width() - s.width()) / 2, (height() - s.height()) / 2);
    }
}

void NavButton::_refresh()
{
    const bool light = lightBackground();
    const bool pressed = _hover->pressed();
    const bool hovered = _hover->hovered();
    if (pressed) {
        _scale.set(0.86, DMotion::of(this, 90));
    } else {
        _scale.set(hovered ? 1.04 : 1.0, DMotion::of(this, 380));
    }
    _fill.set(hovered && !_selected ? (light ? withAlpha(0xFF000000, 0.04) : withAlpha(0xFFFFFFFF, 0.06)) : 0);
    update();
}

QRectF NavButton::contentBox() const
{
    return _compact ? QRectF((width() - 46) / 2.0, (height() - 46) / 2.0, 46, 46) : QRectF(rect());
}

QRectF NavButton::glyphBox() const
{
    const double glyph = _compact ? 25 : 28;
    const QRectF box = contentBox();
    return QRectF(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph);
}

void NavButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = colors();
    const QRectF box = contentBox();
    const QTransform base = p.transform();
    const double s = _scale.value();
    p.translate(box.center());
    p.scale(s, s);
    p.translate(-box.center());
    p.setPen(Qt::NoPen);
    p.setBrush(qc(_fill.value()));
    p.drawRoundedRect(box, 26, 26);
    const double glyph = _compact ? 25 : 28;
    const QRectF glyphBox = this->glyphBox();
    if (_content == nullptr) {
        p.save();
        p.translate(glyphBox.center());
        p.rotate(_turns.value() * 360);
        p.translate(-glyphBox.center());
        p.setFont(iconFont(glyph));
        p.setPen(qc(_selected ? c.accentPrimary : c.textPrimary));
        p.drawText(glyphBox, Qt::AlignCenter, _icon.text());
        p.restore();
    }
    p.setTransform(base);
    paintFocusRing(p, box, 23);
}

// ---- islands

namespace {

// Badges, dots and the connection dot over the buttons: drawn on a layer of
// their own so they may stick out of the buttons.
class BadgeLayer : public QWidget {
public:
    BadgeLayer(QWidget* parent, std::function<QList<NavButton*>()> buttons, std::function<QRgb()> status,
        std::function<QWidget*()> avatar)
        : QWidget(parent)
        , _buttons(std::move(buttons))
        , _status(std::move(status))
        , _avatar(std::move(avatar))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto& c = DColors::of(this);
        if (QWidget* avatar = _avatar()) {
            const QRectF a(avatar->mapTo(parentWidget(), QPoint(0, 0)), QSizeF(avatar->size()));
            const QRectF dot(a.right() + 1 - 10 + 1, a.bottom() + 1 - 10 + 1, 10, 10);
            p.setPen(QPen(qc(withAlpha(0xFF000000, 0.55)), 2));
            p.setBrush(qc(_status()));
            p.drawEllipse(dot.adjusted(1, 1, -1, -1));
        }
        for (NavButton* b : _buttons()) {
            const QPointF at = b->pos();
            const QRectF glyph = b->glyphBox().translated(at);
            if (b->badge() > 0) {
                const QString text = b->badgeText();
                QFont f = DType::body().withSize(10, 10).withWeight(800).font();
                const double w = std::max(18.0, QFontMetricsF(f).horizontalAdvance(text) + 10);
                const QRectF pill(glyph.left() + glyph.width() - 8, glyph.top() - 7, w, 18);
                p.setPen(Qt::NoPen);
                paintSoftShadow(p, pill, 9, 1, 4, withAlpha(0xFF000000, 0.25));
                p.setBrush(qc(c.accentPrimary));
                p.drawRoundedRect(pill, 9, 9);
                p.setFont(f);
                p.setPen(Qt::white);
                p.drawText(pill, Qt::AlignCenter, text);
            } else if (b->dot()) {
                const QRectF box = b->contentBox().translated(at);
                p.setPen(Qt::NoPen);
                p.setBrush(qc(c.unreadRail));
                p.drawEllipse(QRectF(box.right() + 3 - 9, box.top() - 2, 9, 9));
            }
        }
    }

private:
    std::function<QList<NavButton*>()> _buttons;
    std::function<QRgb()> _status;
    std::function<QWidget*()> _avatar;
};

} // namespace

DesktopNavIslands::DesktopNavIslands(
    DesktopSection section, NavIslandsData data, bool compact, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , _section(section)
    , _data(std::move(data))
    , _compact(compact)
    , _cb(std::move(callbacks))
    , _pillX(this, 460, overshootCurve())
    , _pillOpacity(this, 220)
{
    DColors::follow(this, [this] { update(); });
    setProperty("shadowMargin", kMargin);
    const AppLocalizations* t = textsOf(parent);
    auto text = [t](QString (AppLocalizations::*fn)() const, const char* english) {
        return t ? (t->*fn)() : QString::fromLatin1(english);
    };
    QString status;
    switch (_data.connection) {
    case ConnectionStatus::connected:
        status = text(&AppLocalizations::desktopRailConnected, "Connected");
        break;
    case ConnectionStatus::connecting:
        status = text(&AppLocalizations::desktopRailConnecting, "Connecting");
        break;
    case ConnectionStatus::offline:
        status = text(&AppLocalizations::desktopRailOffline, "Offline");
        break;
    }
    const QString profileTip = t ? t->desktopRailProfile(status) : QStringLiteral("Profile · ") + status;
    _profile = new NavButton(
        text(&AppLocalizations::desktopAccountProfile, "Profile"), profileTip, DGlyph{},
        [this] {
            if (_cb.onProfile) {
                _cb.onProfile();
            }
        },
        compact, this);
    Avatar::Options o;
    o.name = _data.nickname.trimmed().isEmpty() ? QStringLiteral("?") : _data.nickname;
    o.size = compact ? 38 : 42;
    o.image = _data.avatar;
    o.frameId = _data.frameId;
    _avatar = new Avatar(o);
    _avatar->setFixedSize(static_cast<int>(o.size), static_cast<int>(o.size));
    _profile->setContent(_avatar);
    _profile->setStatusDot(statusColor());

    _settings = new NavButton(
        text(&AppLocalizations::settingsTitle, "Settings"), text(&AppLocalizations::desktopRailSettings, "Settings"),
        DGlyph::of(IconId::settings),
        [this] {
            if (_cb.onSettings) {
                _cb.onSettings();
            }
        },
        compact, this);
    _settings->setSpinOnTap(true);
    _settings->setBadge(_data.supportUnread, _data.supportAwaitingReply);

    struct TabSpec {
        DesktopSection section;
        QString label;
        IconId icon;
        int badge;
        const char* shortcut;
    };
    const TabSpec specs[] = {
        {DesktopSection::chats, text(&AppLocalizations::chatsTitle, "Chats"), IconId::chats, _data.chatsUnread,
            "Ctrl 1"},
        {DesktopSection::rooms, text(&AppLocalizations::desktopChatsRooms, "Rooms"), IconId::rooms, _data.roomsUnread,
            "Ctrl 2"},
    };
    for (const auto& spec : specs) {
        const DesktopSection s = spec.section;
        auto* b = new NavButton(
            spec.label, spec.label + QStringLiteral(" · ") + QLatin1String(spec.shortcut), DGlyph::of(spec.icon),
            [this, s] {
                if (_cb.onSection) {
                    _cb.onSection(s);
                }
            },
            compact, this);
        b->setBadge(spec.badge, false);
        _tabs << b;
    }
    const int selected = _selectedIndex();
    for (int i = 0; i < _tabs.size(); ++i) {
        _tabs[i]->setSelected(i == selected);
    }
    _pillOpacity.jump(selected >= 0 ? 1 : 0);
    _pillX.jump(std::max(0, selected));
    _badges = new BadgeLayer(
        this,
        [this] {
            return QList<NavButton*>{_profile, _settings} + _tabs;
        },
        [this] { return statusColor(); }, [this]() -> QWidget* { return _avatar; });
    _relayout();
}

QRgb DesktopNavIslands::statusColor() const
{
    const auto& c = DColors::of(this);
    switch (_data.connection) {
    case ConnectionStatus::connected:
        return c.success;
    case ConnectionStatus::connecting:
        return c.warning;
    case ConnectionStatus::offline:
        return c.danger;
    }
    return c.warning;
}

int DesktopNavIslands::_selectedIndex() const
{
    for (int i = 0; i < _tabs.size(); ++i) {
        if ((i == 0 && _section == DesktopSection::chats) || (i == 1 && _section == DesktopSection::rooms)) {
            return i;
        }
    }
    return -1;
}

void DesktopNavIslands::setSection(DesktopSection section)
{
    _section = section;
    const int selected = _selectedIndex();
    for (int i = 0; i < _tabs.size(); ++i) {
        _tabs[i]->setSelected(i == selected);
    }
    // The pill rests at the first slot when nothing is selected, and fades.
    _pillX.set(std::max(0, selected), DMotion::of(this, 460));
    _pillOpacity.set(selected >= 0 ? 1 : 0, DMotion::of(this, 220));
    update();
}

QSize DesktopNavIslands::sizeHint() const
{
    const int m = 2 * kMargin;
    return _compact ? QSize(56 + m, 112 + 10 + 112 + m)
                    : QSize(static_cast<int>(nav_islands::rowWidth(width() - m)) + m, 62 + m);
}

void DesktopNavIslands::resizeEvent(QResizeEvent*)
{
    _relayout();
}

QRectF DesktopNavIslands::_slot(int index) const
{
    if (_compact) {
        return QRectF(0, index * 56.0, 46, 46);
    }
    const double slotW = (_tabsBox.width() - 10) / 2;
    return QRectF(index * slotW, 0, slotW, 52);
}

QRectF DesktopNavIslands::pillRect() const
{
    const QRectF first = _slot(0);
    if (_compact) {
        return first.translated(0, _pillX.value() * 56);
    }
    return first.translated(_pillX.value() * first.width(), 0);
}

void DesktopNavIslands::_relayout()
{
    const double m = kMargin;
    if (_compact) {
        _tabsBox = QRectF(m, m, 56, 112);
        _utility = QRectF(m, m + 122, 56, 112);
        for (int i = 0; i < _tabs.size(); ++i) {
            _tabs[i]->setGeometry(QRectF(m + 5, m + 5 + i * 56.0, 46, 46).toAlignedRect());
        }
        _settings->setGeometry(QRectF(m + 5, m + 127, 46, 46).toAlignedRect());
        _profile->setGeometry(QRectF(m + 5, m + 183, 46, 46).toAlignedRect());
    } else {
        // Narrower than 232: laid out at 232 and cut at the right edge.
        const double offered = width() - 2 * m;
        const double row = nav_islands::rowWidth(offered);
        const double utility = nav_islands::utilityWidth(offered);
        _utility = QRectF(m, m, utility, 62);
        _tabsBox = QRectF(m + utility + 12, m, row - utility - 12, 62);
        const double half = (utility - 10) / 2;
        _profile->setGeometry(QRectF(m + 5, m + 5, half, 52).toAlignedRect());
        _settings->setGeometry(QRectF(m + 5 + half, m + 5, half, 52).toAlignedRect());
        for (int i = 0; i < _tabs.size(); ++i) {
            _tabs[i]->setGeometry(_slot(i).translated(_tabsBox.left() + 5, _tabsBox.top() + 5).toAlignedRect());
        }
    }
    _badges->setGeometry(rect());
    _badges->raise();
    update();
}

void DesktopNavIslands::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = DColors::of(this);
    const bool light = !c.isDark();
    const double radius = _compact ? 28 : 31;
    p.setPen(Qt::NoPen);
    for (const QRectF& island : {_utility, _tabsBox}) {
        // Glass stand-in until the shared glass lands: the floating bar's
        // colour over a soft shadow, with a hairline edge.
        paintSoftShadow(p, island, radius, 10, 30, withAlpha(0xFF000000, light ? 0.12 : 0.45));
        p.setBrush(qc(c.floatingBar));
        p.setPen(QPen(qc(c.borderSubtle), 1));
        p.drawRoundedRect(island.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.setPen(Qt::NoPen);
    }
    const double opacity = std::clamp(_pillOpacity.value(), 0.0, 1.0);
    if (opacity > 0) {
        const QRectF pill = pillRect().translated(_tabsBox.left() + 5, _tabsBox.top() + 5);
        const double r = _compact ? 23 : pill.height() / 2;
        p.setOpacity(opacity);
        paintSoftShadow(p, pill, r, 2, 8, withAlpha(0xFF000000, 0.18));
        p.setBrush(qc(light ? withAlpha(0xFF000000, 0.07) : withAlpha(0xFFFFFFFF, 0.12)));
        p.drawRoundedRect(pill, r, r);
    }
}

} // namespace quorvell
