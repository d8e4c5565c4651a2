#pragma once

#include "design/motion.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

namespace quorvell {

class DesktopTooltip;

// The hover-and-press tracker under every desktop control: hovered while
// the pointer is over the widget; pressed between a left press and its
// release (only with a tap handler); a release over the widget is a tap.
class HoverListener : public QObject {
    Q_OBJECT
public:
    explicit HoverListener(QWidget* target);
    void setOnTap(std::function<void()> onTap);
    void setOnSecondaryTapDown(std::function<void(QPointF windowPos)> onDown) { _onSecondary = std::move(onDown); }
    bool hovered() const { return _hovered; }
    bool pressed() const { return _pressed; }
    bool hasTap() const { return static_cast<bool>(_onTap); }
    // Runs the tap as a click would (Space or Enter on a focused control).
    void activate();

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _set(bool hovered, bool pressed);
    QPointer<QWidget> _target;
    std::function<void()> _onTap;
    std::function<void(QPointF)> _onSecondary;
    bool _hovered = false;
    bool _pressed = false;
};

enum class DButtonKind { filled, tonal, ghost, danger };
enum class DButtonSize { small, medium };
QString toString(DButtonKind kind);
QString toString(DButtonSize size);

// Painted controls take their colours from the carried set and repaint when
// it is replaced.
class DControl : public QWidget {
    Q_OBJECT
public:
    explicit DControl(QWidget* parent);
    const DColorSet& colors() const { return DColors::of(this); }
    HoverListener& hover() { return *_hover; }
    const HoverListener& hover() const { return *_hover; }
    // The window's background is light (luminance 0.5 or more).
    bool lightBackground() const { return !colors().isDark(); }
    // Focus came by keyboard (Tab, a shortcut, or a key since): the ring shows.
    bool showsFocusRing() const { return hasFocus() && _keyboardFocus; }
    // Keyboard focus follows whether the control does anything: a control
    // without an action is skipped by Tab. A click never takes the focus, so
    // clicking a button leaves the text being typed focused.
    void syncFocusPolicy(bool interactive);

protected:
    // The keyboard focus ring around shape (widget coordinates): an accent
    // line with a gap in the window colour, so it stays visible on an
    // accent fill in either theme.
    void paintFocusRing(QPainter& p, const QRectF& shape, double radius) const;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    HoverListener* _hover;

private:
    bool _keyboardFocus = false;
};

class DesktopButton : public DControl {
    Q_OBJECT
public:
    DesktopButton(const QString& label, std::function<void()> onTap, DButtonKind kind = DButtonKind::filled,
        DButtonSize size = DButtonSize::medium, std::optional<DGlyph> icon = std::nullopt, bool expand = false,
        QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setOnTap(std::function<void()> onTap);
    void setKind(DButtonKind kind);
    DButtonKind kind() const { return _kind; }
    bool enabledByTap() const { return static_cast<bool>(_onTap); }
    QString label() const { return _label; }
    // What is shown now (the overlay blended over the fill, the ink).
    QRgb shownFill() const;
    QRgb ink() const;
    double pressScale() const { return _press.scale(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    QString _label;
    std::function<void()> _onTap;
    DButtonKind _kind;
    DButtonSize _size;
    std::optional<DGlyph> _icon;
    DPressScale _press;
    DColorTween _overlay;
    DMorphIcon _morphIcon;
    DMorphText _morphText;
};

class DesktopIconButton : public DControl {
    Q_OBJECT
public:
    struct Options {
        QString tooltip;
        double size = 32;
        double iconSize = 18;
        std::optional<QRgb> color;
        std::optional<QRgb> background;
        std::optional<double> radius;
    };
    DesktopIconButton(DGlyph icon, std::function<void()> onTap, Options options, QWidget* parent = nullptr);
    void setIcon(DGlyph icon);
    void setOnTap(std::function<void()> onTap);
    QRgb iconColor() const;
    QRgb shownFill() const;
    double pressScale() const { return _press.scale(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    DGlyph _icon;
    std::function<void()> _onTap;
    Options _o;
    DPressScale _press;
    DColorTween _fill;
    DMorphIcon _morph;
    DesktopTooltip* _tooltip = nullptr;
};

// The round icon button of the floating islands; a click hands over the
// button's bottom-left corner in window coordinates, where a menu can open.
class IslandIconButton : public DControl {
    Q_OBJECT
public:
    IslandIconButton(DGlyph icon, std::optional<DGlyph> activeIcon, const QString& tooltip,
        std::function<void(QPointF anchor)> onTap, double size = 34, double iconSize = 18, QWidget* parent = nullptr);
    void setActive(bool active);
    void setTurns(double turns);
    bool active() const { return _active; }
    QRgb shownFill() const;
    double pressScale() const { return _press.scale(); }
    double shownTurns() const { return _turns.value(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    DGlyph _icon;
    std::optional<DGlyph> _activeIcon;
    std::function<void(QPointF)> _onTap;
    double _size;
    double _iconSize;
    bool _active = false;
    DPressScale _press;
    DColorTween _fill;
    DValueTween _turns;
    DMorphIcon _morph;
    DesktopTooltip* _tooltip = nullptr;
};

class DesktopSwitch : public DControl {
    Q_OBJECT
public:
    DesktopSwitch(bool value, std::function<void(bool)> onChanged, const QString& label, double width = 36,
        double height = 22, QWidget* parent = nullptr);
    void setValue(bool value);
    bool value() const { return _value; }
    void setOnChanged(std::function<void(bool)> onChanged);
    void setOffColors(std::optional<QRgb> track, std::optional<QRgb> thumb);
    double margin() const { return _h >= 24 ? 3 : 2; }
    // The thumb as drawn now, in widget coordinates.
    QRectF thumbRect() const;
    QRgb trackColor() const { return _track.value(); }
    QRgb trackTarget() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    bool _value;
    std::function<void(bool)> _onChanged;
    double _w;
    double _h;
    std::optional<QRgb> _trackOff;
    std::optional<QRgb> _thumbOff;
    DColorTween _track;
    DValueTween _position; // 0 left .. 1 right
    DValueTween _stretch; // 1 .. 1.28
};

// A segmented selector whose thumb slides to the selected segment.
class DesktopSegmented : public DControl {
    Q_OBJECT
public:
    DesktopSegmented(QVariantList values, QStringList labels, QVariant current,
        std::function<void(const QVariant&)> onChanged, QWidget* parent = nullptr);
    void setCurrent(const QVariant& current);
    const QVariant& current() const { return _current; }
    // Segment rectangles once measured (none before the first frame).
    const std::optional<QList<QRectF>>& measured() const { return _rects; }
    // The sliding thumb now, or none (unmeasured, or current not a value).
    std::optional<QRectF> thumbRect() const;
    QRectF segmentRect(int index) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QList<QRectF> _layoutSegments() const;
    void _measure();
    int _indexAt(QPointF pos) const;
    QVariantList _values;
    QStringList _labels;
    QVariant _current;
    std::function<void(const QVariant&)> _onChanged;
    std::optional<QList<QRectF>> _rects;
    QRectF _thumbFrom;
    QRectF _thumbTo;
    bool _thumbKnown = false;
    DLazyAnimation _slide;
    std::vector<std::unique_ptr<DColorTween>> _labelColors;
    int _hoverIndex = -1;
    int _pressIndex = -1;
    bool _measureQueued = false;
};

// A text field in the design's frame: elevated fill, a focus ring in the
// accent, an optional leading icon.
class DesktopTextField : public DControl {
    Q_OBJECT
public:
    struct Options {
        QString hint;
        std::optional<DGlyph> icon;
        std::function<void(const QString&)> onChanged;
        std::function<void(const QString&)> onSubmitted;
        bool autofocus = false;
        int maxLines = 1;
        std::optional<int> minLines;
        std::optional<int> maxLength;
        bool obscure = false;
    };
    explicit DesktopTextField(Options options, QWidget* parent = nullptr);
    QString text() const;
    void setText(const QString& text);
    bool focused() const { return _focused; }
    QWidget* input() const;
    QLineEdit* lineEdit() const { return _line; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _setFocused(bool on);
    void _style();
    Options _o;
    QLineEdit* _line = nullptr;
    QPlainTextEdit* _multi = nullptr;
    bool _focused = false;
    bool _autofocusDone = false;
    DValueTween _focus; // 0 .. 1
};

// Catches right clicks on a widget at pointer down, before other gestures,
// and hands over the press position in window coordinates.
class SecondaryClickArea : public QObject {
    Q_OBJECT
public:
    SecondaryClickArea(QWidget* child, std::function<void(QPointF windowPos)> onSecondaryClick);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _child;
    std::function<void(QPointF)> _onClick;
};

// Accessibility for the painted controls (role, name, checked state).
void installDesignAccessibility();

} // namespace quorvell
