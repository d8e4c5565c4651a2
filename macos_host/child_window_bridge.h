#pragma once

#include "channels/channel_bus.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <map>

class ChildWindowBridge;

// Where a window of `frame` goes at the bottom-right corner of `available`
// (a screen's area without panels): 16 pixels in from the corner for slot 0,
// each further slot one window height plus 10 higher.
QPoint childWindowCornerPosition(const QRect& available, const QSize& frame, int64_t slot);

// The frame a window gets for a new frame size: its centre kept, then fitted
// into `available` (no larger, moved back inside). Without a screen
// (`available` empty) only the centre is kept.
QRect childWindowResizedFrame(const QRect& frame, const QSize& wanted, const QRect& available);

// A secondary top-level window whose content the application draws into its
// view. A close attempt by the user is passed to the logic instead of closing.
class ChildWindow final : public QWidget {
    Q_OBJECT
public:
    ChildWindow(ChildWindowBridge& bridge, QString id, int64_t viewId);
    QWidget* view() const { return _view; }
    int64_t viewId() const { return _viewId; }
    const QString& id() const { return _id; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class ChildWindowBridge;
    QPointer<ChildWindowBridge> _bridge;
    QString _id;
    int64_t _viewId;
    QWidget* _view;
    bool _closing = false;
};

// "quorvell/child_window": secondary windows as top-level Qt windows. Each
// "open" answers the identifier of a new view (a widget filling the window)
// that the application draws into; viewForId() hands it out. On Wayland the
// compositor places windows and decides what stays on top: "placeAtCorner"
// and "setTopmost" true answer "unsupported" there (the wish is still kept).
class ChildWindowBridge final : public QObject {
    Q_OBJECT
public:
    // `platformName` is the window system's (QGuiApplication::platformName()).
    ChildWindowBridge(QWidget* mainWindow, QDBusConnection sessionBus, QString platformName, QObject* parent = nullptr);
    ~ChildWindowBridge() override;
    void attach(quorvell::ChannelBus& bus);

    QWidget* viewForId(int64_t viewId) const;
    ChildWindow* window(const QString& id) const;
    bool isPinned(const QString& id) const;

private:
    friend class ChildWindow;
    void handle(const quorvell::MethodCall& call, const quorvell::ReplySink& reply);
    void open(const QString& id, const quorvell::ChannelMap& args, const quorvell::ReplySink& reply);
    void close(const QString& id);
    void applyTopmost(ChildWindow* window);
    void resize(ChildWindow* window, QSize content);
    void closeRequested(ChildWindow* window);
    void answerScreenReaderRunning(const quorvell::ReplySink& reply);
    bool compositorPlaces() const;

    QPointer<QWidget> _mainWindow;
    QDBusConnection _sessionBus;
    QString _platformName;
    QPointer<quorvell::ChannelBus> _bus;
    std::map<QString, QPointer<ChildWindow>> _windows;
    std::map<QString, bool> _pinned;
    int64_t _nextViewId = 1;
};
