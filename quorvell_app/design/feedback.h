#pragma once

#include "design/colors.h"
#include "design/motion.h"

#include "core/scheduler.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

namespace quorvell {

// The text shown for a caught error: trimmed, one leading type prefix
// ("Bad state: ", "Exception: ", ...) removed and trimmed again.
QString desktopErrorText(const QString& error);
QString desktopErrorText(const std::exception& error);

enum class DSnackKind { info, success, warning, error };

struct DSnackOptions {
    DSnackKind kind = DSnackKind::info;
    int64_t durationMs = 4000;
    QString actionLabel; // empty: no action
    std::function<void()> onAction;
};

// A short message card in the bottom-right corner of the window for a few
// seconds. Snackbars do not queue: each has its own entry and timers, a
// newer one paints over an older one. Their motion is not reduced.
struct DesktopSnackbar {
    // In the window of `context`, with its colour set.
    static void show(QWidget* context, const QString& message, DSnackOptions options = {});
    // In the window of `overlayHost` (captured before an asynchronous step),
    // with the palette given (none: the built-in set of the platform).
    static void showIn(
        QWidget* overlayHost, const QString& message, DSnackOptions options = {}, DColorSetPtr palette = nullptr);
};

// The card of one snackbar, an entry of the window's overlay layer.
class SnackbarLayer : public QWidget {
    Q_OBJECT
public:
    SnackbarLayer(const QString& message, DSnackOptions options, QWidget* window);
    ~SnackbarLayer() override;
    const QString& message() const { return _message; }
    DSnackKind kind() const { return _o.kind; }
    double progress() const;
    AnimationStatus status() const;
    QRectF actionRect() const { return _actionRect; }
    static DGlyph glyphFor(DSnackKind kind);
    static QRgb colorFor(DSnackKind kind, const DColorSet& set);
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    friend struct DesktopSnackbar;
    void _start(Scheduler& scheduler);
    void _place();
    QSize _cardSize() const;
    QString _message;
    DSnackOptions _o;
    QPointer<QWidget> _window;
    std::unique_ptr<AnimationController> _c;
    Scheduler* _scheduler = nullptr;
    std::optional<Scheduler::TimerId> _reverseTimer;
    std::optional<Scheduler::TimerId> _removeTimer;
    QRectF _actionRect;
    bool _actionDown = false;
};

// The tooltip of the desktop controls: after the pointer rested on the
// widget for 500 ms, the message in a small elevated card above it (below
// when there is no room).
class DesktopTooltip : public QObject {
    Q_OBJECT
public:
    DesktopTooltip(QWidget* child, const QString& message);
    ~DesktopTooltip() override;
    void setMessage(const QString& message) { _message = message; }
    const QString& message() const { return _message; }
    // The card while shown.
    QWidget* bubble() const { return _bubble; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _arm();
    void _hide();
    void _show();
    QPointer<QWidget> _child;
    QString _message;
    QPointer<QWidget> _bubble;
    Scheduler* _scheduler = nullptr;
    std::optional<Scheduler::TimerId> _timer;
};

// Paints a rounded card with a soft drop shadow (the design's elevations).
void paintElevatedCard(QPainter& painter, const QRectF& card, double radius, QRgb fill, QRgb border,
    const DShadow& shadow, double opacity = 1.0);

} // namespace quorvell
