#pragma once

#include "design/controls.h"

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

class QWindow;

namespace quorvell {

class DesktopTooltip;

// Where the title bar's four slots go in a bar of the given size. Any slot
// may be absent; each is centred vertically.
struct ChromeLayout {
    static constexpr double kLeadInset = 80; // the window buttons' corner
    static constexpr double kEdge = 12;

    struct Input {
        QSizeF bar;
        std::optional<QSizeF> lead; // the preferred sizes
        std::optional<QSizeF> search;
        std::optional<double> islandHeight; // present: there is an island
        std::optional<QSizeF> trail;
    };
    struct Rects {
        std::optional<QRectF> lead;
        std::optional<QRectF> search;
        std::optional<QRectF> island; // zero wide when hidden for want of room
        std::optional<QRectF> trail;
    };
    static Rects place(const Input& in);
};

// What the title bar asks of the window manager.
struct WindowOps {
    std::function<void()> startMove;
    std::function<void(Qt::Edges)> startResize;
    std::function<bool()> isMaximized;
    std::function<void()> toggleMaximized;
    std::function<void()> minimize;
    std::function<void()> close;
    // The platform's own calls on the window that holds widget.
    static WindowOps forWindowOf(QWidget* widget);
};

// Whether the platform draws window buttons over a frameless window's
// content (macOS does; Linux desktops do not).
bool platformDrawsWindowButtons();

// A small painted button of the bar: the history arrows, the details
// toggle, the window buttons. Disabled (no action): dimmed, no tooltip.
class ChromeButton : public DControl {
    Q_OBJECT
public:
    struct Style {
        double size = 28;
        double radius = 6;
        double iconSize = 18;
        bool pressShrinks = false;
        bool mirroredInRtl = false;
        bool secondaryInk = false; // else the tertiary text colour
    };
    ChromeButton(DGlyph glyph, QString tooltip, std::function<void()> onTap, Style style, QWidget* parent = nullptr);
    void setOnTap(std::function<void()> onTap);
    void setGlyph(DGlyph glyph);
    void setTooltip(const QString& tooltip);
    // Open: a light fill and the primary ink (the details toggle).
    void setOpen(bool open);
    bool enabledByTap() const { return static_cast<bool>(_onTap); }
    QString tooltipText() const { return _tooltipText; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    DGlyph _glyph;
    QString _tooltipText;
    std::function<void()> _onTap;
    Style _style;
    bool _open = false;
    DColorTween _fill;
    DPressScale _press;
    DesktopTooltip* _tooltip = nullptr;
};

// The place shown now: a small logo square, then the segments with
// chevrons between them, the last one stronger; long ones are elided.
class DesktopBreadcrumbs : public QWidget {
    Q_OBJECT
public:
    explicit DesktopBreadcrumbs(QStringList segments, QWidget* parent = nullptr);
    void setSegments(QStringList segments);
    const QStringList& segments() const { return _segments; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList _segments;
};

// The 48-pixel bar that replaces the system title bar: the window buttons
// where the platform draws none, back and forward over the history, the
// breadcrumbs, the search field and the now-playing island in the middle,
// the trailing buttons on the right. Its empty parts move the window and a
// double click maximizes or restores it.
class DesktopWindowChrome : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 48;

    explicit DesktopWindowChrome(QWidget* parent = nullptr);
    void setWindowOps(WindowOps ops);
    // Our own close, minimize and maximize buttons in the lead inset.
    void setOwnWindowButtons(bool own);
    bool ownWindowButtons() const { return _ownButtons; }
    void setLead(QWidget* lead);
    void setSearch(QWidget* search);
    void setIsland(QWidget* island);
    void setTrail(QWidget* trail);
    void setHistory(std::function<void()> onBack, std::function<void()> onForward);
    ChromeButton* backButton() const { return _back; }
    ChromeButton* forwardButton() const { return _forward; }
    ChromeButton* maximizeButton() const { return _maximize; }
    QWidget* windowButtons() const { return _windowButtons; }
    QSize sizeHint() const override { return {960, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _relayout();
    void _syncMaximizeGlyph();
    QWidget* _leadRow;
    ChromeButton* _back;
    ChromeButton* _forward;
    QPointer<QWidget> _lead;
    QPointer<QWidget> _search;
    QPointer<QWidget> _island;
    QPointer<QWidget> _trail;
    QWidget* _windowButtons;
    ChromeButton* _maximize = nullptr;
    bool _ownButtons = false;
    WindowOps _ops;
    std::optional<QPointF> _pressAt;
};

// Thin handles along a frameless window's edges and corners that start the
// system's resize; hidden while the window is maximized or full screen.
class WindowEdgeResizer : public QObject {
    Q_OBJECT
public:
    static constexpr int kGrip = 6;
    WindowEdgeResizer(QWidget* window, WindowOps ops);
    // The handle at a point of the window, if any (tests, cursors).
    std::optional<Qt::Edges> edgesAt(QPoint windowPos) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();
    QPointer<QWidget> _window;
    WindowOps _ops;
    QList<QWidget*> _handles;
};

} // namespace quorvell
