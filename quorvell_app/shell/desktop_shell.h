#pragma once

#include "design/motion.h"
#include "shell/desktop_shell_state.h"
#include "shell/shell_shortcuts.h"

#include <QPointer>

#include <QWidget>
#include <functional>

#include <functional>
#include <memory>

namespace quorvell {

class DesktopWindowChrome;
class PreferencesStore;
class Scheduler;

// The details pane: slides in from the window's right edge while its slot
// widens (220 ms open, 180 ms close, whatever the motion setting).
class DetailsPanel : public QWidget {
    Q_OBJECT
public:
    DetailsPanel(bool open, double width, QWidget* parent = nullptr);
    void setOpen(bool open);
    void setPanelWidth(double width);
    void setContent(QWidget* content);
    bool open() const { return _open; }
    // The width the slot takes now (0 below half a pixel).
    double slotWidth() const;
    QSize sizeHint() const override;

Q_SIGNALS:
    void slotWidthChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place();
    double _t() const;
    bool _open;
    double _width;
    DLazyAnimation _anim;
    QPointer<QWidget> _content;
};

// The draggable edge between panes: a resize cursor, horizontal drags, a
// double click that resets, and a line that lights up under the pointer.
class ResizableDivider : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(double delta)> onDrag;
        std::function<void()> onReset;
        std::function<void()> onDragStart;
        std::function<void()> onDragEnd;
    };
    ResizableDivider(Callbacks callbacks, double width, bool showLine, std::optional<double> linePosition,
        QWidget* parent = nullptr);
    bool hovered() const { return _hovered; }
    bool dragging() const { return _lastX.has_value(); }
    // The line as drawn now: width and colour.
    double lineWidth() const;
    QRgb lineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void _refresh();
    Callbacks _cb;
    double _width;
    bool _showLine;
    std::optional<double> _linePosition;
    bool _hovered = false;
    std::optional<double> _lastX;
    DColorTween _color;
    DValueTween _lineWidth;
};

class DesktopShell;

// What a section view learns from the shell: the pane widths, whether the
// list is compact, and the calls back into the shell.
struct DesktopShellApi {
    DesktopShell* shell = nullptr;
    DesktopShellState* state = nullptr;
    // Where the section's view goes: views built with it as parent find the
    // window's catalogue and colours from the start.
    QWidget* host = nullptr;
    // Wraps a list view in the list pane's frame with the islands and the
    // call bar floating at its foot.
    std::function<QWidget*(QWidget* list, QWidget* parent)> navFrame;
};

// The list pane's frame: the list filling it, a shade along the foot and,
// floating over it, the call bar and the navigation islands (rebuilt when
// the list turns compact or back).
class DesktopNavFrame : public QWidget {
    Q_OBJECT
public:
    using IslandsBuilder = std::function<QWidget*(bool compact, QWidget* parent)>;
    DesktopNavFrame(
        QWidget* list, IslandsBuilder islands, IslandsBuilder callBar, bool compact, QWidget* parent = nullptr);
    void setCompact(bool compact);
    bool compact() const { return _compact; }
    QWidget* islands() const { return _islands; }
    // The space kept free at the foot of the list for the floating group.
    double bottomReserve() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _build();
    void _relayout();
    QWidget* _list;
    IslandsBuilder _islandsBuilder;
    IslandsBuilder _callBarBuilder;
    bool _compact;
    QPointer<QWidget> _islands;
    QPointer<QWidget> _callBar;
};

// The list pane, its separator and the thread side by side, with the list
// divider over the separator; follows the shell's widths.
class ListThreadSplit : public QWidget {
    Q_OBJECT
public:
    ListThreadSplit(const DesktopShellApi& api, QWidget* list, QWidget* thread, QWidget* parent = nullptr);
    QWidget* listPane() const { return _list; }
    QWidget* thread() const { return _thread; }
    ResizableDivider* divider() const { return _divider; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _relayout();
    DesktopShellApi _api;
    QWidget* _list;
    QWidget* _thread;
    ResizableDivider* _divider;
};

// The main window's frame: the title bar on top and, below, the current
// section, the details divider and the details panel. Keys the focused
// control leaves alone reach the window's shortcuts here.
class DesktopShell : public QWidget {
    Q_OBJECT
public:
    struct Config {
        DesktopSection initialSection = DesktopSection::chats;
        std::function<QWidget*(DesktopSection, const DesktopShellApi&)> sectionBuilder;
        std::function<QWidget*(DesktopSection, const DesktopShellApi&)> detailsBuilder;
        std::function<QStringList(DesktopSection)> breadcrumbs;
        // Builders get the parent their view will live in.
        std::function<QWidget*(QWidget* parent)> searchFieldBuilder;
        std::function<QWidget*(QWidget* parent)> nowPlayingBuilder;
        // The islands under the list, given the section, a way to select
        // another and whether the list is compact; the call bar above them.
        std::function<QWidget*(DesktopSection, std::function<void(DesktopSection)>, bool compact, QWidget* parent)>
            navIslandsBuilder;
        std::function<QWidget*(bool compact, QWidget* parent)> callBarBuilder;
        ShellActions actions;
    };
    DesktopShell(Config config, Scheduler& scheduler, PreferencesStore* prefs, QWidget* parent = nullptr);
    ~DesktopShell() override;

    DesktopShellState& state() { return _state; }
    DesktopWindowChrome* chrome() const { return _chrome; }
    DetailsPanel* detailsPanel() const { return _details; }
    ResizableDivider* detailsDivider() const { return _detailsDivider; }
    QWidget* sectionView() const { return _sectionView; }
    QSize sizeHint() const override { return {1280, 800}; }

Q_SIGNALS:
    // After every change of the widths or the panel (section views follow).
    void layoutChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _rebuild();
    void _relayout();
    Config _config;
    DesktopShellState _state;
    DesktopWindowChrome* _chrome;
    QWidget* _body;
    QPointer<QWidget> _sectionView;
    std::optional<DesktopSection> _builtSection;
    ResizableDivider* _detailsDivider;
    DetailsPanel* _details;
    class ChromeButton* _detailsToggle;
};

} // namespace quorvell
