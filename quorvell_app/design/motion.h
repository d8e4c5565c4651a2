#pragma once

#include "design/colors.h"
#include "design/type.h"
#include "ui/animation_controller.h"
#include "ui/icons.h"

#include <QHash>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace quorvell {

// A glyph of the interface's icon font, by its code point there.
struct DGlyph {
    char32_t codePoint = 0;
    bool operator==(const DGlyph&) const = default;
    bool isNull() const { return codePoint == 0; }
    static DGlyph of(IconId id) { return DGlyph{iconGlyph(id).codePoint}; }
    QString text() const { return QString::fromUcs4(&codePoint, 1); }
};

// Glyphs the design's controls and overlays use beyond the icon table.
namespace dglyphs {
inline constexpr DGlyph infoOutline{0xe88f};
inline constexpr DGlyph checkCircle{0xe86c};
inline constexpr DGlyph warning{0xe002};
inline constexpr DGlyph error{0xe000};
inline constexpr DGlyph chevronRight{0xe5cc};
inline constexpr DGlyph close{0xe5cd};
} // namespace dglyphs

void paintGlyph(QPainter& painter, const QRectF& rect, DGlyph glyph, double size, const QColor& color);

// ---- pop-in transition

// What a pop-in transition shows at one animation value.
struct DPopFrame {
    double opacity = 1;
    QPointF offset;
    double scale = 1;
};

// The pop-in of dialogs, popovers, menus and zooms: eased by direction,
// fading in over the first 56 % of the forward run, out with the eased
// value, sliding from the start offset and growing from the start scale.
DPopFrame dPopFrame(double value, AnimationStatus status, QPointF startOffset, double startScale);
// The point of box an alignment (-1..1 on each axis, 0 the centre) names.
QPointF alignmentPoint(const QRectF& box, QPointF alignment);
// Sets painter up to draw box through the frame: the translation outside,
// the scale about the alignment inside; opacity multiplied in.
void applyPopFrame(QPainter& painter, const QRectF& box, QPointF alignment, const DPopFrame& frame);
// The alignment that makes a box of the window grow out of origin (the
// centre without an origin or a window).
QPointF zoomAlignment(std::optional<QPointF> origin, QSizeF window);
// The alignment of pointer inside box, clamped to the box.
QPointF pointerAlignment(QPointF pointer, const QRectF& box);

// ---- controllers made when first needed (a widget finds its frame clock
// only once it sits in a window)

class DLazyAnimation {
public:
    DLazyAnimation(QWidget* owner, int64_t durationMs, std::optional<int64_t> reverseMs = std::nullopt);
    AnimationController& get();
    bool exists() const { return _c != nullptr; }
    double value() const { return _c ? _c->value() : _initial; }
    void setInitial(double v) { _initial = v; }

private:
    QWidget* _owner;
    int64_t _durationMs;
    std::optional<int64_t> _reverseMs;
    double _initial = 0;
    std::unique_ptr<AnimationController> _c;
};

// Scale feedback while pressed: to the pressed scale over 90 ms (standard
// curve), back over 240 ms (emphasized decelerate); instant when motion is
// reduced.
class DPressScale {
public:
    DPressScale(QWidget* owner, double pressedScale);
    // Other timing (the island buttons' overshooting release).
    DPressScale(
        QWidget* owner, double pressedScale, int64_t pressMs, Curve pressCurve, int64_t releaseMs, Curve releaseCurve);
    void setPressed(bool pressed);
    void setPressedScale(double s) { _pressedScale = s; }
    double scale() const { return _anim.exists() ? _anim.value() : 1.0; }

private:
    QWidget* _owner;
    double _pressedScale;
    int64_t _pressMs = dmotion::kPressIn;
    Curve _pressCurve = curves::standard();
    int64_t _releaseMs = dmotion::kPressOut;
    Curve _releaseCurve = curves::emphasizedDecelerate();
    bool _pressed = false;
    DLazyAnimation _anim;
};

// A colour that moves to each new target over a time along the standard
// curve; the first colour shows at once.
class DColorTween {
public:
    DColorTween(QWidget* owner, int64_t durationMs, Curve curve = curves::standard());
    void set(QRgb target);
    // Shows target at once.
    void jump(QRgb target);
    QRgb value() const;
    bool isAnimating() const { return _anim.exists() && _anim.value() < 1.0; }

private:
    QWidget* _owner;
    int64_t _durationMs;
    Curve _curve;
    bool _has = false;
    QRgb _from = 0;
    QRgb _to = 0;
    DLazyAnimation _anim;
};

// A number that moves to each new target over a time along a curve; the
// first value shows at once.
class DValueTween {
public:
    DValueTween(QWidget* owner, int64_t durationMs, Curve curve = curves::standard());
    void set(double target, std::optional<int64_t> durationMs = std::nullopt);
    void jump(double target);
    double value() const;
    double target() const { return _to; }

private:
    QWidget* _owner;
    int64_t _durationMs;
    Curve _curve;
    bool _has = false;
    double _from = 0;
    double _to = 0;
    DLazyAnimation _anim;
};

// The children of a switch view: the current one and those still leaving.
// A new key enters over the forward duration along emphasized decelerate
// while the previous ones leave in reverse along emphasized accelerate; a
// child replaced while entering starts leaving from where it is. The first
// key shows at once.
class DSwitchLayers {
public:
    DSwitchLayers(QWidget* owner, int64_t forwardMs, int64_t reverseMs);
    ~DSwitchLayers();
    // False when key is the current one (nothing changes).
    bool set(const QVariant& key);
    struct Layer {
        QVariant key;
        double a; // 0..1 along its curve
        double t; // the linear progress (1 at rest)
        bool leaving;
    };
    // Bottom to top: leaving children under the entering one.
    std::vector<Layer> layers() const;
    const QVariant& current() const { return _current; }
    bool hasCurrent() const { return _hasCurrent; }
    // Called when a child finished entering or leaving.
    std::function<void()> onSettled;

private:
    struct Entry {
        QVariant key;
        std::unique_ptr<AnimationController> anim; // none: shown at once
        bool leaving = false;
    };
    void _prune();

    QWidget* _owner;
    int64_t _forwardMs;
    int64_t _reverseMs;
    bool _hasCurrent = false;
    QVariant _current;
    std::vector<std::unique_ptr<Entry>> _entries;
};

enum class DMorphStyle { fade, scale, spin };

// An icon that morphs into the next: by style a fade, a scale from 0.55 or
// a scale with a quarter turn; colour changes of the same icon tween over
// 120 ms instead.
class DMorphIcon {
public:
    DMorphIcon(QWidget* owner, DMorphStyle style = DMorphStyle::scale);
    void set(DGlyph glyph, QRgb color);
    void paint(QPainter& painter, const QRectF& rect, double size) const;
    size_t layerCount() const { return _layers.layers().size(); }
    QRgb shownColor() const { return _color.value(); }
    bool colorAnimating() const { return _color.isAnimating(); }
    DMorphStyle style() const { return _style; }

private:
    DMorphStyle _style;
    DSwitchLayers _layers;
    DColorTween _color;
    QHash<uint, QRgb> _leavingColors;
};

// A text that morphs into the next: the old one fades up and out while the
// new one rises into place (0.35 of the line height).
class DMorphText {
public:
    explicit DMorphText(QWidget* owner);
    void set(const QString& text);
    void paint(QPainter& painter, const QRectF& rect, int flags) const;
    const QString& text() const { return _text; }

private:
    QString _text;
    DSwitchLayers _layers;
};

// ---- widget views

// Shows a content widget through a transform: live while the transform is
// the identity, otherwise painted from a snapshot of it taken when the
// transform leaves the identity.
class DTransformHost : public QWidget {
    Q_OBJECT
public:
    explicit DTransformHost(QWidget* content, QWidget* parent = nullptr);
    QWidget* content() const { return _content; }
    void setFrame(const DPopFrame& frame, QPointF alignment);
    const DPopFrame& frame() const { return _frame; }
    bool showsLive() const;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> _content;
    DPopFrame _frame;
    QPointF _alignment;
    QPixmap _snapshot;
};

// Plays an appear animation once, the first time it is shown: fades in
// (fully opaque after 62.5 %), slides from the start offset and grows from
// the start scale along emphasized decelerate; at its end at once when
// motion is reduced.
class DAppear : public DTransformHost {
    Q_OBJECT
public:
    DAppear(QWidget* content, int64_t durationMs, QPointF startOffset, double startScale = 1.0, QPointF alignment = {},
        QWidget* parent = nullptr);
    bool played() const { return _played; }
    double progress() const { return _anim.value(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _apply();
    int64_t _durationMs;
    QPointF _startOffset;
    double _startScale;
    QPointF _alignment;
    bool _played = false;
    DLazyAnimation _anim;
};

// A viewer growing out of a point of the window (the last pointer-down),
// following an animation it is given.
// The pop-in transition as a view: shows its content through dPopFrame of
// an animation it follows, scaled about an alignment.
class DPopTransition : public DTransformHost {
    Q_OBJECT
public:
    DPopTransition(QWidget* content, AnimationController* animation, QPointF alignment, double startScale,
        QPointF startOffset, QWidget* parent = nullptr);
    void setAlignment(QPointF alignment);
    QPointF alignment() const { return _alignment; }

private:
    void _apply();
    QPointer<AnimationController> _animation;
    QPointF _alignment;
    double _startScale;
    QPointF _startOffset;
};

// A viewer growing out of a point of the window (the last pointer-down),
// following an animation it is given.
class DZoomFromPoint : public DPopTransition {
    Q_OBJECT
public:
    DZoomFromPoint(QWidget* content, AnimationController* animation, std::optional<QPointF> origin, double startScale,
        QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<QPointF> _origin;
};

// Which child view a switcher shows and how it moves between children.
enum class DSwitchKind {
    expand, // child or nothing: fades, and the height opens and closes
    swap, // slides vertically by a share of the height while fading
    pop, // grows from 0.4 while fading
    page, // fade-through with a slight scale
};

// Shows one child widget at a time; a new child enters with the kind's
// transition while the previous one leaves, drawn from its snapshot. Its
// size hint follows the entering child (over the forward duration when the
// kind animates size).
class DSwitcher : public QWidget {
    Q_OBJECT
public:
    DSwitcher(DSwitchKind kind, QWidget* parent = nullptr, double slideFraction = 0.25, double startScale = 0.985,
        bool animateSize = true);
    // The switcher takes the child; the same widget again changes nothing.
    // nullptr (expand: collapsed) shows nothing.
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    // Whether a replaced child is deleted (true) or only hidden and kept.
    void setKeepsChildren(bool keep) { _keepChildren = keep; }
    // Children still leaving.
    int leavingCount() const;
    QSize sizeHint() const override;
    double sizeProgress() const { return _size.value(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _layoutChild();
    void _settle();
    DSwitchKind _kind;
    double _slide;
    double _startScale;
    bool _animateSize;
    bool _keepChildren = false;
    QPointer<QWidget> _child;
    QSize _fromSize;
    QSize _toSize;
    DLazyAnimation _size;
    DSwitchLayers _layers;
    QHash<quint64, QPixmap> _snapshots;
    quint64 _nextKey = 1;
    quint64 _childKey = 0;
};

// The switchers by name.
class DSwapSwitcher : public DSwitcher {
    Q_OBJECT
public:
    explicit DSwapSwitcher(double slideFraction, bool animateSize = false, QWidget* parent = nullptr)
        : DSwitcher(DSwitchKind::swap, parent, slideFraction, 1.0, animateSize)
    {
    }
};

class DPopSwitcher : public DSwitcher {
    Q_OBJECT
public:
    explicit DPopSwitcher(bool animateSize = false, QWidget* parent = nullptr)
        : DSwitcher(DSwitchKind::pop, parent, 0, 1.0, animateSize)
    {
    }
};

class DPageSwitcher : public DSwitcher {
    Q_OBJECT
public:
    explicit DPageSwitcher(double startScale = 0.985, QWidget* parent = nullptr)
        : DSwitcher(DSwitchKind::page, parent, 0, startScale, false)
    {
    }
};

// A section that opens and closes: the child while expanded, nothing (full
// width, no height) while collapsed. The child is kept while collapsed.
class DExpand : public DSwitcher {
    Q_OBJECT
public:
    DExpand(QWidget* child, bool expanded, QWidget* parent = nullptr);
    void setExpanded(bool expanded);
    bool expanded() const { return _expanded; }

private:
    QPointer<QWidget> _section;
    bool _expanded;
};

// A highlight that slides between the selected items of a group.
class DSelectionGroup : public QWidget {
    Q_OBJECT
public:
    using Painter = std::function<void(QPainter&, const QRectF&)>;
    DSelectionGroup(Painter highlight, QWidget* parent = nullptr);
    // Registers widget (a descendant) as the target of id.
    void addTarget(const QVariant& id, QWidget* widget);
    void select(const std::optional<QVariant>& id);
    // The highlight's rectangle now (moving while it slides), or none.
    std::optional<QRectF> highlight() const;
    std::optional<QRectF> targetRect() const { return _rect; }
    // Whether the nearest group above widget draws its highlight now.
    static bool slides(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _scheduleMeasure();
    void _measure();
    Painter _paint;
    std::optional<QVariant> _selected;
    QHash<QString, QPointer<QWidget>> _targets;
    std::optional<QRectF> _rect;
    QRectF _from;
    DLazyAnimation _slide;
    bool _measureQueued = false;
};

// Calls back with the widget's size after a layout that changed it.
class DesktopSizeReporter : public QObject {
    Q_OBJECT
public:
    DesktopSizeReporter(QWidget* watched, std::function<void(QSize)> onSize);
    void setCallback(std::function<void(QSize)> onSize) { _onSize = std::move(onSize); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _watched;
    std::function<void(QSize)> _onSize;
    std::optional<QSize> _last;
};

// A shade over the edge of scrolling content: the colour at full alpha at
// the edge, fading to nothing; ignores the pointer.
class DesktopEdgeShade : public QWidget {
    Q_OBJECT
public:
    DesktopEdgeShade(QRgb color, bool atTop, QWidget* parent = nullptr);
    void setColor(QRgb color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRgb _color;
    bool _atTop;
};

} // namespace quorvell
