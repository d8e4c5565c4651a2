// The now-playing island of the title bar and its popovers.

#include "shell/now_playing.h"

#include "design/colors.h"
#include "design/feedback.h"
#include "design/overlays.h"
#include "design/texts.h"
#include "design/type.h"
#include "l10n/app_localizations.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace now_playing {

QString mmss(int64_t us)
{
    const int64_t s = std::max<int64_t>(0, us / 1'000'000);
    const int64_t h = s / 3600;
    const int64_t m = (s % 3600) / 60;
    const int64_t sec = s % 60;
    if (h == 0) {
        return QStringLiteral("%1:%2").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0'));
}

QString desktopSpeedLabel(double speed)
{
    const QString number = speed == std::floor(speed) ? QString::number(static_cast<int64_t>(speed))
                                                      : QString::number(speed, 'g', QLocale::FloatingPointShortest);
    return number + QChar(0x00D7);
}

namespace {
int64_t shownPosition(const DesktopNowPlaying& p)
{
    return p.durationUs > 0 ? std::min(p.positionUs, p.durationUs) : p.positionUs;
}
} // namespace

QString timeText(const DesktopNowPlaying& p)
{
    if (p.durationUs <= 0) {
        return mmss(p.positionUs);
    }
    return mmss(shownPosition(p)) + QStringLiteral(" / ") + mmss(p.durationUs);
}

double progress(const DesktopNowPlaying& p)
{
    const int64_t durMs = p.durationUs / 1000;
    if (durMs <= 0) {
        return 0;
    }
    return std::clamp(static_cast<double>(shownPosition(p) / 1000) / static_cast<double>(durMs), 0.0, 1.0);
}

std::optional<double> volumeAfterWheel(double volume, double deltaY)
{
    if (deltaY == 0) {
        return std::nullopt;
    }
    return std::clamp(deltaY > 0 ? volume - 0.05 : volume + 0.05, 0.0, 1.0);
}

double volumeAtY(double y)
{
    return std::clamp(1 - (y - 12) / 96, 0.0, 1.0);
}

} // namespace now_playing

namespace {

using now_playing::desktopSpeedLabel;

const AppLocalizations* playerTexts(const QWidget* w)
{
    if (const auto t = scope::lookup(w, kLocalizations); t && *t) {
        return t->get();
    }
    return nullptr;
}

QString said(const QWidget* w, QString (AppLocalizations::*fn)() const, const char* english)
{
    const AppLocalizations* t = playerTexts(w);
    return t ? (t->*fn)() : QString::fromLatin1(english);
}

// A pressable painted area with a hover fill, the base of the player's parts.
class PlayerPart : public DControl {
public:
    PlayerPart(QWidget* parent, std::function<void()> onTap)
        : DControl(parent)
        , _press(this, 0.9)
    {
        setCursor(Qt::PointingHandCursor);
        connect(_hover, &HoverListener::changed, this, [this] {
            _press.setPressed(_shrinks && _hover->pressed());
            update();
        });
        _hover->setOnTap(std::move(onTap));
    }
    std::function<void(QPainter&)> painter;
    bool _shrinks = true;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QRectF box(rect());
        const QTransform base = p.transform();
        p.translate(box.center());
        p.scale(_press.scale(), _press.scale());
        p.translate(-box.center());
        if (painter) {
            painter(p);
        }
        p.setTransform(base);
        paintFocusRing(p, box, std::min(box.height() / 2, 11.0));
    }

private:
    DPressScale _press;
};

void paintGlyph(QPainter& p, const QRectF& box, IconId icon, double size, QRgb color)
{
    p.setFont(iconFont(size));
    p.setPen(qc(color));
    p.drawText(box, Qt::AlignCenter, iconText(icon));
}

// The bottom strip of the island: a thin fill that seeks on press and drag.
class SeekStrip : public QWidget {
public:
    SeekStrip(QWidget* parent, std::function<void(double)> onSeek)
        : QWidget(parent)
        , _onSeek(std::move(onSeek))
    {
        setAttribute(Qt::WA_Hover);
    }
    double value = 0;
    bool enabled = false;
    void sync()
    {
        setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setAccessibleName(QStringLiteral("%1 %2%").arg(label).arg(qRound(value * 100)));
        update();
    }
    QString label;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) {
            _hovered = e->type() == QEvent::HoverEnter;
            update();
        }
        return QWidget::event(e);
    }
    void mousePressEvent(QMouseEvent* e) override { _seekAt(e->position().x()); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (e->buttons() & Qt::LeftButton) {
            _seekAt(e->position().x());
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const double h = _hovered && enabled ? 3 : 2;
        p.fillRect(QRectF(0, height() - h, width() * value, h), qc(DColors::of(this).accentPrimary));
    }

private:
    void _seekAt(double x)
    {
        if (!enabled || width() <= 0 || !_onSeek) {
            return;
        }
        _onSeek(std::clamp(x / width(), 0.0, 1.0));
    }
    std::function<void(double)> _onSeek;
    bool _hovered = false;
};

// The card of a popover's content.
class PopoverCard : public QWidget {
public:
    explicit PopoverCard(QWidget* content, int width, int height)
    {
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 4, 0, 4);
        col->setSpacing(0);
        col->addWidget(content);
        setFixedSize(width, height);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto& c = DColors::of(this);
        p.setPen(QPen(qc(c.borderSubtle), 1));
        p.setBrush(qc(c.elevated));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
};

// One row of a popover list: a label, optional glyph, a selected look.
PlayerPart* popoverRow(QWidget* parent, QString text, QString subtitle, std::optional<IconId> lead, bool selected,
    bool trailingCheck, int height, std::function<void()> onTap)
{
    auto* row = new PlayerPart(parent, std::move(onTap));
    row->setFixedHeight(height);
    row->setAccessibleName(subtitle.isEmpty() ? text : text + QStringLiteral(", ") + subtitle);
    row->painter = [row, text, subtitle, lead, selected, trailingCheck](QPainter& p) {
        const auto& c = DColors::of(row);
        const QRectF box(row->rect());
        if (selected && lead) {
            p.fillRect(box, qc(withAlpha(c.accentPrimary, 0.12)));
        } else if (row->hover().hovered()) {
            p.fillRect(box, qc(c.hover));
        }
        double x = 12;
        if (lead) {
            paintGlyph(p, QRectF(x, 0, 20, box.height()), *lead, 14, selected ? c.accentPrimary : c.textTertiary);
            x += 28;
        }
        const double right = box.width() - 12 - (trailingCheck ? 20 : 0);
        QFont f = DType::body().withSize(13, 18).withWeight(selected ? 600 : 400).font();
        p.setFont(f);
        p.setPen(qc(selected ? c.accentPrimary : c.textPrimary));
        const QFontMetricsF fm(f);
        if (subtitle.isEmpty()) {
            p.drawText(QRectF(x, 0, right - x, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
                fm.elidedText(text, Qt::ElideRight, right - x));
        } else {
            p.drawText(QRectF(x, 4, right - x, 18), Qt::AlignLeft | Qt::AlignVCenter,
                fm.elidedText(text, Qt::ElideRight, right - x));
            QFont sf = DType::body().withSize(11.5, 16).font();
            p.setFont(sf);
            p.setPen(qc(c.textTertiary));
            p.drawText(QRectF(x, 22, right - x, 16), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(sf).elidedText(subtitle, Qt::ElideRight, right - x));
        }
        if (trailingCheck && selected) {
            paintGlyph(p, QRectF(right, 0, 20, box.height()), IconId::check, 14, c.accentPrimary);
        }
    };
    return row;
}

// The vertical volume slider of the volume popover.
class VolumeSlider : public QWidget {
public:
    VolumeSlider(Observable<double>* volume, std::function<void(double)> onChanged)
        : _volume(volume)
        , _onChanged(std::move(onChanged))
    {
        setFixedSize(40, 120);
        setCursor(Qt::PointingHandCursor);
        _listener = _volume->addListener([this](const double&) { update(); });
    }
    ~VolumeSlider() override { _volume->removeListener(_listener); }

protected:
    void mousePressEvent(QMouseEvent* e) override { _set(e->position().y()); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (e->buttons() & Qt::LeftButton) {
            _set(e->position().y());
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto& c = DColors::of(this);
        const double v = std::clamp(_volume->value(), 0.0, 1.0);
        const double cx = width() / 2.0;
        const double b = height() - 12;
        const double top = b - (b - 12) * v;
        p.setPen(Qt::NoPen);
        p.setBrush(qc(withAlpha(c.textTertiary, 0.35)));
        p.drawRoundedRect(QRectF(cx - 2, 12, 4, b - 12), 2, 2);
        p.setBrush(qc(c.accentPrimary));
        p.drawRoundedRect(QRectF(cx - 2, top, 4, b - top), 2, 2);
        p.setBrush(QColor(0, 0, 0, 64));
        p.drawEllipse(QPointF(cx, top), 6, 6);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(cx, top), 5.5, 5.5);
    }

private:
    void _set(double y)
    {
        if (_onChanged) {
            _onChanged(now_playing::volumeAtY(y));
        }
    }
    Observable<double>* _volume;
    std::function<void(double)> _onChanged;
    Observable<double>::ListenerId _listener;
};

} // namespace

DesktopNowPlayingIsland::DesktopNowPlayingIsland(
    std::optional<DesktopNowPlaying> nowPlaying, Observable<double>* volume, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , _p(std::move(nowPlaying))
    , _volumeValue(volume)
    , _cb(std::move(callbacks))
{
    DColors::follow(this, [this] { update(); });
    auto run = [](const std::function<void()>& fn) {
        if (fn) {
            fn();
        }
    };
    const DesktopIconButton::Options small{
        said(this, &AppLocalizations::desktopPlayerPrevious, "Previous"), 28, 16, std::nullopt, std::nullopt, 8};
    _previous = new DesktopIconButton(DGlyph::of(IconId::skipPrevious), nullptr, small, this);
    auto nextOptions = small;
    nextOptions.tooltip = said(this, &AppLocalizations::desktopPlayerNext, "Next");
    _next = new DesktopIconButton(DGlyph::of(IconId::skipNext), nullptr, nextOptions, this);

    auto* play = new PlayerPart(this, [this, run] { run(_cb.onToggle); });
    play->setFixedSize(30, 28);
    play->painter = [this, play](QPainter& p) {
        const auto& c = DColors::of(play);
        QRgb fill = c.accentPrimary;
        if (play->hover().pressed()) {
            fill = withAlpha(c.accentPrimary, 0.8);
        } else if (play->hover().hovered()) {
            fill = c.accentPrimaryAlt;
        }
        const QRectF circle(1, 0, 28, 28);
        p.setPen(Qt::NoPen);
        p.setBrush(qc(fill));
        p.drawEllipse(circle);
        if (_p && _p->loading) {
            p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(circle.center() - QPointF(6.5, 6.5), QSizeF(13, 13)), 90 * 16, -270 * 16);
        } else {
            paintGlyph(p, circle, _p && _p->playing ? IconId::pause : IconId::play, 15, 0xFFFFFFFF);
        }
    };
    _play = play;

    auto* title = new PlayerPart(this, [this] { toggleList(); });
    title->_shrinks = false;
    title->setAccessibleName(said(this, &AppLocalizations::desktopPlayerMore, "More"));
    new DesktopTooltip(title, said(this, &AppLocalizations::desktopPlayerMore, "More"));
    title->painter = [this, title](QPainter& p) {
        if (!_p) {
            return;
        }
        const auto& c = DColors::of(title);
        p.setOpacity(title->hover().pressed() ? 0.7 : title->hover().hovered() ? 0.85 : 1.0);
        const double right = title->width() - 16;
        QFont tf = DType::body().withSize(13, 15.6).withWeight(600).font();
        QFont sf = DType::body().withSize(12.5, 15).withWeight(400).font();
        const QString t = _p->title.trimmed();
        const QString s = _p->subtitle.trimmed();
        const QFontMetricsF tfm(tf);
        const double tw = std::min(tfm.horizontalAdvance(t), right);
        p.setFont(tf);
        p.setPen(qc(c.textPrimary));
        p.drawText(
            QRectF(0, 0, tw, title->height()), Qt::AlignLeft | Qt::AlignVCenter, tfm.elidedText(t, Qt::ElideRight, tw));
        double x = tw;
        if (!s.isEmpty() && right - x > 20) {
            p.setFont(sf);
            p.setPen(qc(c.textTertiary));
            const QString shown = QFontMetricsF(sf).elidedText(QStringLiteral("  ") + s, Qt::ElideRight, right - x);
            p.drawText(QRectF(x, 0, right - x, title->height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
            x += QFontMetricsF(sf).horizontalAdvance(shown);
        }
        paintGlyph(p, QRectF(x + 3, 0, 13, title->height()),
            _popoverKind == 1 ? IconId::expandLess : IconId::expandMore, 13, c.textTertiary);
    };
    _title = title;

    auto* time = new QWidget(this);
    time->setAttribute(Qt::WA_TransparentForMouseEvents);
    _time = time;

    auto* speed = new PlayerPart(this, [this] { toggleSpeed(); });
    speed->_shrinks = false;
    new DesktopTooltip(speed, said(this, &AppLocalizations::desktopPlayerSpeed, "Speed"));
    speed->painter = [this, speed](QPainter& p) {
        if (!_p) {
            return;
        }
        const auto& c = DColors::of(speed);
        const bool offNormal = std::abs(_p->speed - 1) > 0.01;
        const QRectF face = QRectF(speed->rect()).adjusted(2, 2, -2, -2);
        QRgb fill = 0;
        if (_popoverKind == 2 || speed->hover().pressed()) {
            fill = c.pressed;
        } else if (speed->hover().hovered()) {
            fill = c.hover;
        }
        p.setPen(QPen(qc(offNormal ? withAlpha(c.accentPrimary, 0.7) : withAlpha(c.textTertiary, 0.45)), 1));
        p.setBrush(qc(fill));
        p.drawRoundedRect(face.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        QFont f = DType::body().withSize(11.5, 14).withWeight(700).font();
        p.setFont(f);
        p.setPen(qc(offNormal ? c.accentPrimary : c.textSecondary));
        p.drawText(face, Qt::AlignCenter, desktopSpeedLabel(_p->speed));
    };
    _speed = speed;

    const DesktopIconButton::Options vol{
        said(this, &AppLocalizations::desktopRingtoneVolume, "Volume"), 28, 16, std::nullopt, std::nullopt, 8};
    _volume = new DesktopIconButton(
        DGlyph::of(IconId::volumeUp), [this] { toggleVolume(); }, vol, this);
    _volume->installEventFilter(this);
    auto closeOptions = small;
    closeOptions.tooltip = said(this, &AppLocalizations::desktopPlayerClose, "Close");
    closeOptions.iconSize = 15;
    _close = new DesktopIconButton(
        DGlyph::of(IconId::close),
        [this, run] {
            _closePopover();
            run(_cb.onClose);
        },
        closeOptions, this);

    auto* seek = new SeekStrip(this, [this](double fraction) {
        if (_p && _cb.onSeek) {
            const int64_t ms = std::llround(static_cast<double>(_p->durationUs / 1000) * fraction);
            _cb.onSeek(ms * 1000);
        }
    });
    seek->label = said(this, &AppLocalizations::desktopA11yAudioProgress, "Progress");
    _seek = seek;
    if (_volumeValue != nullptr) {
        _volumeListener = _volumeValue->addListener([this](const double&) { _rebuild(); });
    }
    _rebuild();
}

DesktopNowPlayingIsland::~DesktopNowPlayingIsland()
{
    if (_volumeValue != nullptr) {
        _volumeValue->removeListener(_volumeListener);
    }
    _closePopover();
}

bool DesktopNowPlayingIsland::shown() const
{
    return _p.has_value() && width() >= now_playing::kMinIslandWidth;
}

void DesktopNowPlayingIsland::setNowPlaying(std::optional<DesktopNowPlaying> nowPlaying)
{
    _p = std::move(nowPlaying);
    if (!_p) {
        _closePopover();
    }
    _rebuild();
}

void DesktopNowPlayingIsland::_rebuild()
{
    const bool queue = _p && _p->entries.size() >= 2;
    auto* prev = static_cast<DesktopIconButton*>(_previous);
    auto* next = static_cast<DesktopIconButton*>(_next);
    prev->setVisible(queue && shown());
    next->setVisible(queue && shown());
    prev->setOnTap(_p && _p->canPrevious() ? std::function<void()>([this] {
        if (_cb.onPrevious) {
            _cb.onPrevious();
        }
    })
                                           : std::function<void()>());
    next->setOnTap(_p && _p->canNext() ? std::function<void()>([this] {
        if (_cb.onNext) {
            _cb.onNext();
        }
    })
                                       : std::function<void()>());
    const double v = _volumeValue ? _volumeValue->value() : 1.0;
    static_cast<DesktopIconButton*>(_volume)->setIcon(DGlyph::of(v >= 0.5 ? IconId::volumeUp
            : v > 0.001                                                   ? IconId::volumeDown
                                                                          : IconId::volumeOff));
    auto* seek = static_cast<SeekStrip*>(_seek);
    seek->value = _p ? now_playing::progress(*_p) : 0;
    seek->enabled = _p && _p->durationUs > 0;
    seek->sync();
    if (_p) {
        const QString t = _p->title.trimmed();
        const QString s = _p->subtitle.trimmed();
        const QString label = s.isEmpty() ? t : t + QStringLiteral(" · ") + s;
        const AppLocalizations* texts = playerTexts(this);
        setAccessibleName(texts ? texts->desktopPlayerNowPlaying(label) : label);
        _play->setAccessibleName(_p->playing ? said(this, &AppLocalizations::mvPause, "Pause")
                                             : said(this, &AppLocalizations::mvPlay, "Play"));
        _speed->setAccessibleName(said(this, &AppLocalizations::desktopPlayerSpeed, "Speed") + QLatin1Char(' ')
            + desktopSpeedLabel(_p->speed));
    }
    _relayout();
    update();
    for (QWidget* w : {_title, _speed, _play}) {
        w->update();
    }
}

void DesktopNowPlayingIsland::_relayout()
{
    const bool on = shown();
    for (QWidget* w : {_play, _title, _time, _speed, _volume, _close, _seek}) {
        w->setVisible(on);
    }
    if (!on) {
        return;
    }
    const bool queue = _p->entries.size() >= 2;
    const int h = height();
    int x = 3;
    auto place = [&](QWidget* w, int width) {
        w->setGeometry(x, (h - w->height()) / 2, width, w->height());
        x += width;
    };
    if (queue) {
        place(_previous, 28);
    }
    place(_play, 30);
    if (queue) {
        place(_next, 28);
    }
    x += 8;
    const QFont timeFont = DType::body().withSize(12, 16).font();
    const int timeW
        = static_cast<int>(std::ceil(QFontMetricsF(timeFont).horizontalAdvance(now_playing::timeText(*_p))));
    const int speedW = static_cast<int>(std::ceil(QFontMetricsF(DType::body().withSize(11.5, 14).withWeight(700).font())
                                                      .horizontalAdvance(desktopSpeedLabel(_p->speed))))
        + 18;
    const int trailing = 8 + timeW + 4 + speedW + 28 + 28 + 3;
    const int titleW = std::max(0, width() - x - trailing);
    _title->setGeometry(x, 0, titleW, h);
    x += titleW + 8;
    _time->setGeometry(x, 0, timeW, h);
    x += timeW + 4;
    _speed->setFixedHeight(28);
    place(_speed, speedW);
    place(_volume, 28);
    place(_close, 28);
    _seek->setGeometry(0, h - 6, width(), 6);
    _seek->raise();
}

void DesktopNowPlayingIsland::resizeEvent(QResizeEvent*)
{
    _rebuild();
}

void DesktopNowPlayingIsland::paintEvent(QPaintEvent*)
{
    if (!shown()) {
        return; // vanishes rather than shrinking
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = DColors::of(this);
    p.setPen(QPen(qc(withAlpha(c.accentPrimary, 0.30)), 1));
    p.setBrush(qc(withAlpha(c.accentPrimary, 0.13)));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
    const QFont timeFont = DType::body().withSize(12, 16).font();
    p.setFont(timeFont); // Manrope's figures are even enough at this size
    p.setPen(qc(c.textSecondary));
    p.drawText(QRectF(_time->geometry()), Qt::AlignLeft | Qt::AlignVCenter, now_playing::timeText(*_p));
}

bool DesktopNowPlayingIsland::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel over the volume button turns the volume by 5 %.
    if (watched == _volume && event->type() == QEvent::Wheel && _volumeValue != nullptr) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        // Qt's angle is positive when the wheel turns up (away from the user).
        const double deltaY = -wheel->angleDelta().y();
        if (const auto v = now_playing::volumeAfterWheel(_volumeValue->value(), deltaY); v && _cb.onVolume) {
            _cb.onVolume(*v);
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DesktopNowPlayingIsland::_closePopover()
{
    if (_popover) {
        _popover->pop();
    }
    _popover.clear();
    _popoverKind = 0;
    if (_title != nullptr) {
        _title->update();
        _speed->update();
    }
}

void DesktopNowPlayingIsland::_openPopover(QWidget* anchor, QWidget* content, double width, double height, int kind)
{
    _closePopover();
    _popover = DesktopPopover::openFrom(this, anchor, content, width, height, PopoverSide::below);
    if (_popover) {
        _popoverKind = kind;
        connect(_popover, &DesktopOverlayRoute::closed, this, [this] {
            _popoverKind = 0;
            _title->update();
            _speed->update();
        });
    }
    _title->update();
    _speed->update();
}

void DesktopNowPlayingIsland::toggleList()
{
    if (_popoverKind == 1) {
        _closePopover();
        return;
    }
    if (!_p || !shown()) {
        return;
    }
    auto* list = new QWidget;
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    for (int i = 0; i < _p->entries.size(); ++i) {
        const bool current = i == _p->index;
        const auto& e = _p->entries[i];
        const IconId glyph = current ? (_p->playing ? IconId::nowPlaying : IconId::pause) : IconId::musicNote;
        col->addWidget(popoverRow(list, e.title, e.subtitle, glyph, current, false, 42, [this, i, current] {
            if (current) {
                if (_cb.onToggle) {
                    _cb.onToggle();
                }
            } else if (_cb.onSelect) {
                _cb.onSelect(i);
            }
        }));
    }
    const QString source = _p->sourceId.trimmed();
    if (!source.isEmpty()) {
        auto* line = new QWidget(list);
        line->setFixedHeight(1);
        line->setAutoFillBackground(true);
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, qc(DColors::of(this).borderSubtle));
        line->setPalette(pal);
        col->addWidget(line);
        col->addWidget(popoverRow(list, said(this, &AppLocalizations::desktopPlayerOpenSource, "Open the chat"), {},
            IconId::openSource, false, false, 38, [this, source] {
                _closePopover();
                if (_cb.onOpenSource) {
                    _cb.onOpenSource(source);
                }
            }));
    }
    const int windowH = window() != nullptr ? window()->height() : 600;
    const int maxH = std::clamp(windowH - 72, 120, 360);
    const int contentH = static_cast<int>(_p->entries.size()) * 42 + (source.isEmpty() ? 0 : 39) + 8;
    const int w = width() > 0 ? width() : 360;
    _openPopover(this, new PopoverCard(list, w, std::min(maxH, contentH)), w, std::min(maxH, contentH), 1);
}

void DesktopNowPlayingIsland::toggleSpeed()
{
    if (_popoverKind == 2) {
        _closePopover();
        return;
    }
    if (!_p) {
        return;
    }
    auto* list = new QWidget;
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    for (const double s : {0.5, 1.0, 1.5, 2.0}) {
        QString label = desktopSpeedLabel(s);
        if (s == 1.0) {
            label += QStringLiteral("  ·  ") + said(this, &AppLocalizations::desktopPlayerSpeedNormal, "Normal");
        }
        const bool selected = std::abs(s - _p->speed) < 0.01;
        col->addWidget(popoverRow(list, label, {}, std::nullopt, selected, true, 32, [this, s] {
            _closePopover();
            if (_cb.onSpeed) {
                _cb.onSpeed(s);
            }
        }));
    }
    _openPopover(_speed, new PopoverCard(list, 150, 4 * 32 + 8), 150, 4 * 32 + 8, 2);
}

void DesktopNowPlayingIsland::toggleVolume()
{
    if (_popoverKind == 3) {
        _closePopover();
        return;
    }
    if (_volumeValue == nullptr) {
        return;
    }
    auto* slider = new VolumeSlider(_volumeValue, [this](double v) {
        if (_cb.onVolume) {
            _cb.onVolume(v);
        }
    });
    _openPopover(_volume, new PopoverCard(slider, 40, 128), 40, 128, 3);
}

} // namespace quorvell
