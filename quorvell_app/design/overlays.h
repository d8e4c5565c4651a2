#pragma once

#include "design/controls.h"
#include "design/motion.h"

#include <QImage>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace quorvell {

struct DOverlayOptions {
    bool barrierDismissible = true;
    QRgb barrierColor = 0x00000000;
    QString barrierLabel;
    int64_t durationMs = 280;
    int64_t reverseDurationMs = 170;
    // Screen windows keep their motion when motion is reduced.
    bool keepsMotionWhenReduced = false;
    // How the page follows the route animation (value, status); none: a
    // linear fade with the animation's value.
    std::function<DPopFrame(double, AnimationStatus)> transition;
};

// One modal surface over a window (or over a nested route stack): a barrier
// over everything beneath, the scaffold's cards above it, a route animation
// that runs forward on open and in reverse on close (zero when motion is
// reduced), Escape and barrier taps that dismiss it when allowed, focus
// taken on open and handed back on close, and the value it is popped with.
class DesktopOverlayRoute : public QWidget {
    Q_OBJECT
public:
    DesktopOverlayRoute(QWidget* host, DOverlayOptions options);
    ~DesktopOverlayRoute() override;

    const DOverlayOptions& options() const { return _o; }
    AnimationController& animation() { return *_anim; }
    const AnimationController& animation() const { return *_anim; }
    // The page's linear fade (the route animation's value).
    double fade() const;
    bool isClosing() const { return _closing; }
    // Pops with a result; the first pop wins.
    void pop(QVariant result = {});
    // Escape and barrier taps: pop when dismissible.
    virtual void dismissIntent();
    // Completes with the popped value once the route is gone (none when
    // dismissed by the barrier or Escape).
    QCoro::Task<QVariant> result();
    // Shows the route (inserted into the host) and starts the forward run.
    void open();

    // The open routes above a widget's window, bottom to top.
    static QList<DesktopOverlayRoute*> openRoutes(QWidget* anyWidget);

Q_SIGNALS:
    void closed(const QVariant& result);

protected:
    // The cards: the widget regions that absorb taps.
    virtual QList<QRectF> cardRects() const { return {}; }
    virtual void layoutPage() { }
    virtual void frameChanged() { }
    void paintEvent(QPaintEvent* event) override;
    virtual void paintBarrier(QPainter& painter);
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    QWidget* host() const { return _host; }

private:
    struct Result {
        bool done = false;
        QVariant value;
        std::coroutine_handle<> waiter;
    };
    struct Awaiter;
    void _finish();

    DOverlayOptions _o;
    QPointer<QWidget> _host;
    QPointer<QWidget> _previousFocus;
    std::unique_ptr<AnimationController> _anim;
    std::shared_ptr<Result> _result = std::make_shared<Result>();
    bool _closing = false;
    bool _finished = false;
    bool _inOverlayLayer = false;
};

// Pushes a route whose page a builder makes (it receives the route: its
// animation and its pop) over the root of context's window. Without a
// transition of its own the page fades linearly with the route animation.
class DesktopPageRoute : public DesktopOverlayRoute {
    Q_OBJECT
public:
    DesktopPageRoute(QWidget* host, DOverlayOptions options, std::function<QWidget*(DesktopPageRoute&)> builder);
    QWidget* page() const { return _page; }
    // The body pops in (scale 0.95, 14 px up) under the page's fade.
    void setBodyPop(bool on) { _bodyPop = on; }

protected:
    QList<QRectF> cardRects() const override;
    void layoutPage() override;
    void frameChanged() override;

private:
    DTransformHost* _page = nullptr;
    bool _bodyPop = false;
};

DesktopOverlayRoute* openDesktopOverlay(QWidget* context, bool barrierDismissible,
    std::function<QWidget*(DesktopPageRoute&)> pageBuilder, DOverlayOptions options = {});
QCoro::Task<QVariant> showDesktopOverlay(QWidget* context, bool barrierDismissible,
    std::function<QWidget*(DesktopPageRoute&)> pageBuilder, DOverlayOptions options = {});

// ---- dialogs

struct DDialogAction {
    QString label;
    std::function<void()> handler; // none: shown disabled
    DButtonKind kind = DButtonKind::filled;
};

enum class DDialogSize { small, medium, large };
double dialogWidth(DDialogSize size);

// The label of a barrier that closes what it covers.
QString modalBarrierDismissLabel();

class DialogRoute;

struct DesktopDialog {
    struct Options {
        bool barrierDismissible = true;
        std::optional<DDialogAction> primary;
        std::optional<DDialogAction> secondary;
    };
    // The standard dialog: a card of the size's width with a title, a close
    // button, the content scrolling inside and the actions at the foot.
    static DialogRoute* open(
        QWidget* context, QWidget* content, DDialogSize size, const QString& title, Options options);
    static QCoro::Task<QVariant> show(
        QWidget* context, QWidget* content, DDialogSize size, const QString& title, Options options);
};

class DialogRoute : public DesktopOverlayRoute {
    Q_OBJECT
public:
    DialogRoute(QWidget* host, QWidget* content, DDialogSize size, const QString& title, DesktopDialog::Options o);
    QWidget* card() const;
    QRectF cardRect() const;
    bool hasFooter() const { return _footer != nullptr; }
    QList<DesktopButton*> footerButtons() const;
    DesktopIconButton* closeButton() const { return _close; }
    QWidget* scrollArea() const { return _scroll; }
    // The backdrop's blur (sigma) and scrim alpha now.
    double blurSigma() const;
    double scrimAlpha() const;
    // The blurred backdrop, taken from the window before the dialog shows.
    void grabBackdrop();

protected:
    QList<QRectF> cardRects() const override { return {cardRect()}; }
    void layoutPage() override;
    void frameChanged() override;
    void paintBarrier(QPainter& painter) override;

private:
    DTransformHost* _cardHost = nullptr;
    QWidget* _cardWidget = nullptr;
    QWidget* _footer = nullptr;
    QWidget* _scroll = nullptr;
    DesktopIconButton* _close = nullptr;
    DDialogSize _size;
    QImage _backdrop;
};

// A caller-built dialog body, popped in over a scrim.
DesktopPageRoute* openDesktopDialog(QWidget* context, std::function<QWidget*(DesktopPageRoute&)> builder,
    std::optional<QRgb> barrierColor = std::nullopt, bool barrierDismissible = true);
QCoro::Task<QVariant> showDesktopDialog(QWidget* context, std::function<QWidget*(DesktopPageRoute&)> builder,
    std::optional<QRgb> barrierColor = std::nullopt, bool barrierDismissible = true);

// A full-window screen shown as a centred floating panel over the nearest
// route stack (or the window).
QSizeF screenWindowPanelSize(double requestedWidth, QSizeF window);
DesktopOverlayRoute* openDesktopScreenWindow(
    QWidget* context, std::function<QWidget*(DesktopOverlayRoute&, QSize panel)> builder, double width = 520);
QCoro::Task<QVariant> showDesktopScreenWindow(
    QWidget* context, std::function<QWidget*(DesktopOverlayRoute&, QSize panel)> builder, double width = 520);

// ---- popovers

enum class PopoverSide { above, below, left, right };

// Where a popover of size opens beside anchor inside an overlay: on its side,
// flipped vertically when it would leave the overlay, then kept 8 px inside.
QPointF placePopover(const QRectF& anchor, QSizeF size, QSizeF overlay, PopoverSide side);

struct DesktopPopover {
    // Beside the anchor widget; none when the anchor is not laid out.
    static DesktopOverlayRoute* openFrom(
        QWidget* context, QWidget* anchor, QWidget* content, double width, double height, PopoverSide side);
    static QCoro::Task<QVariant> showFrom(
        QWidget* context, QWidget* anchor, QWidget* content, double width, double height, PopoverSide side);
    // Above the anchor, 360 wide and at most 440 tall.
    static QCoro::Task<QVariant> show(QWidget* context, QWidget* anchor, QWidget* content);
};

// ---- context menus

struct CtxMenuItem {
    QString label;
    std::optional<DGlyph> icon;
    QString trailing;
    std::function<void()> onTap;
    bool danger = false;
    bool enabled = true;
    std::optional<QList<CtxMenuItem>> subItems;
};
using CtxSections = QList<QList<CtxMenuItem>>;

struct CtxLayout {
    double x;
    double y;
    double cardTop;
    double cardHeight; // the estimate
    double total;
};
// The estimate of the card (32 per row, 9 per divider, 12 of padding), the
// header band above it, and where both go in the window.
CtxLayout contextMenuLayout(QPointF position, const CtxSections& sections, bool hasHeader, double width, QSizeF window);

class ContextMenuRoute;

struct ContextMenu {
    using HeaderBuilder = std::function<QWidget*(std::function<void()> dismiss)>;
    struct Options {
        HeaderBuilder headerBuilder;
        DColorSetPtr palette;
        double width = 220;
    };
    // At position (window coordinates); none when there is nothing to show.
    static ContextMenuRoute* open(QWidget* context, QPointF position, CtxSections sections, Options options);
    static QCoro::Task<void> show(QWidget* context, QPointF position, CtxSections sections, Options options);
};

class CtxRow;

class ContextMenuRoute : public DesktopOverlayRoute {
    Q_OBJECT
public:
    ContextMenuRoute(QWidget* host, QPointF position, CtxSections sections, ContextMenu::Options options);
    const CtxLayout& layout() const { return _layout; }
    QWidget* card() const;
    QWidget* header() const;
    QList<CtxRow*> rows() const;
    QPointF cardAlignment() const;
    // The keyboard's row, or -1.
    int keyboardRow() const { return _keyRow; }
    // Runs a row's click (the rows call it).
    void activate(CtxRow* row);
    // The menu that replaced this one for a sub-menu, once open.
    ContextMenuRoute* subMenu() const { return _sub; }

protected:
    QList<QRectF> cardRects() const override;
    void layoutPage() override;
    void frameChanged() override;
    void paintBarrier(QPainter& painter) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _moveKey(int delta);
    CtxSections _sections;
    ContextMenu::Options _opt;
    QPointF _position;
    CtxLayout _layout{};
    DTransformHost* _cardHost = nullptr;
    DTransformHost* _headerHost = nullptr;
    QWidget* _cardWidget = nullptr;
    QList<CtxRow*> _rows;
    int _keyRow = -1;
    QPointer<ContextMenuRoute> _sub;
};

// One row of a context menu.
class CtxRow : public DControl {
    Q_OBJECT
public:
    CtxRow(const CtxMenuItem& item, ContextMenuRoute* menu, QWidget* parent);
    const CtxMenuItem& item() const { return _item; }
    bool highlighted() const;
    void setKeyboardHighlight(bool on);
    QRgb inkColor() const;
    QRgb background() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CtxMenuItem _item;
    QPointer<ContextMenuRoute> _menu;
    bool _keyHighlight = false;
};

} // namespace quorvell
