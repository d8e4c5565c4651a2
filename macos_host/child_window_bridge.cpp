#include "child_window_bridge.h"

#include "channels/host_channels.h"

#include <QCloseEvent>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {

const QString kNoWindow = QStringLiteral("no window with this id");

int intArg(const quorvell::ChannelMap& args, const char* key, int fallback)
{
    const auto v = args.number(QString::fromLatin1(key));
    if (!v || !std::isfinite(*v)) {
        return fallback;
    }
    return int(std::clamp(std::lround(*v), -1'000'000L, 1'000'000L));
}

QRect availableArea(const QWidget* window)
{
    QScreen* screen = window != nullptr ? window->screen() : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

} // namespace

QPoint childWindowCornerPosition(const QRect& available, const QSize& frame, int64_t slot)
{
    const int64_t x = int64_t(available.x()) + available.width() - 16 - frame.width();
    const int64_t y = int64_t(available.y()) + available.height() - 16 - frame.height() - slot * (frame.height() + 10);
    return QPoint(int(std::clamp<int64_t>(x, INT32_MIN / 2, INT32_MAX / 2)),
        int(std::clamp<int64_t>(y, INT32_MIN / 2, INT32_MAX / 2)));
}

QRect childWindowResizedFrame(const QRect& frame, const QSize& wanted, const QRect& available)
{
    const double midX = frame.x() + frame.width() / 2.0;
    const double midY = frame.y() + frame.height() / 2.0;
    int x = int(std::lround(midX - wanted.width() / 2.0));
    int y = int(std::lround(midY - wanted.height() / 2.0));
    if (!available.isValid()) {
        return QRect(QPoint(x, y), wanted);
    }
    const int width = std::min(wanted.width(), available.width());
    const int height = std::min(wanted.height(), available.height());
    x = std::max(available.x(), std::min(x, available.x() + available.width() - width));
    y = std::max(available.y(), std::min(y, available.y() + available.height() - height));
    return QRect(x, y, width, height);
}

ChildWindow::ChildWindow(ChildWindowBridge& bridge, QString id, int64_t viewId)
    : QWidget(nullptr, Qt::Window)
    , _bridge(&bridge)
    , _id(std::move(id))
    , _viewId(viewId)
    , _view(new QWidget(this))
{
    _view->setObjectName(QStringLiteral("childWindowView"));
}

void ChildWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _view->setGeometry(rect()); // the view fills the window
}

void ChildWindow::closeEvent(QCloseEvent* event)
{
    if (_closing || !_bridge) {
        event->accept();
        return;
    }
    // The window stays until the logic answers with "close".
    event->ignore();
    _bridge->closeRequested(this);
}

ChildWindowBridge::ChildWindowBridge(
    QWidget* mainWindow, QDBusConnection sessionBus, QString platformName, QObject* parent)
    : QObject(parent)
    , _mainWindow(mainWindow)
    , _sessionBus(std::move(sessionBus))
    , _platformName(std::move(platformName))
{
}

ChildWindowBridge::~ChildWindowBridge()
{
    for (auto& [id, window] : _windows) {
        delete window.data();
    }
}

void ChildWindowBridge::attach(quorvell::ChannelBus& bus)
{
    _bus = &bus;
    QPointer<ChildWindowBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kChildWindow,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (!self) {
                reply.error(QStringLiteral("gone"), QStringLiteral("bridge released"));
                return;
            }
            self->handle(call, reply);
        });
}

QWidget* ChildWindowBridge::viewForId(int64_t viewId) const
{
    for (const auto& [id, window] : _windows) {
        if (window && window->viewId() == viewId) {
            return window->view();
        }
    }
    return nullptr;
}

ChildWindow* ChildWindowBridge::window(const QString& id) const
{
    const auto it = _windows.find(id);
    return it != _windows.end() ? it->second.data() : nullptr;
}

bool ChildWindowBridge::isPinned(const QString& id) const
{
    const auto it = _pinned.find(id);
    return it != _pinned.end() && it->second;
}

bool ChildWindowBridge::compositorPlaces() const
{
    return _platformName.startsWith(QLatin1String("wayland"));
}

void ChildWindowBridge::handle(const quorvell::MethodCall& call, const quorvell::ReplySink& reply)
{
    const QString& method = call.method;
    if (method == QLatin1String("isSupported")) {
        reply.success(true); // a Qt host can always add windows and views
        return;
    }
    if (method == QLatin1String("isScreenReaderRunning")) {
        answerScreenReaderRunning(reply);
        return;
    }
    const auto& args = call.args();
    const QString id = args.textOr(QStringLiteral("id"), QString());
    if (!call.arguments.isMap() || id.isEmpty()) {
        reply.error(QStringLiteral("bad_args"), QStringLiteral("id is required"));
        return;
    }
    if (method == QLatin1String("open")) {
        open(id, args, reply);
        return;
    }
    if (method == QLatin1String("close")) {
        close(id);
        reply.success();
        return;
    }
    ChildWindow* w = window(id);
    if (w == nullptr) {
        reply.error(QStringLiteral("no_window"), kNoWindow);
        return;
    }
    if (method == QLatin1String("show") || method == QLatin1String("focus")) {
        w->show();
        w->raise();
        w->activateWindow();
    } else if (method == QLatin1String("setTopmost")) {
        const bool on = args.boolOr(QStringLiteral("on"), false);
        _pinned[id] = on;
        if (!w->isFullScreen()) {
            applyTopmost(w);
        }
        if (on && compositorPlaces()) {
            reply.error(QStringLiteral("unsupported"), QStringLiteral("the window system decides what stays on top"));
            return;
        }
    } else if (method == QLatin1String("setFullScreen")) {
        const bool on = args.boolOr(QStringLiteral("on"), false);
        if (on && !w->isFullScreen()) {
            // A full-screen window never floats above others.
            if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
                w->setWindowFlag(Qt::WindowStaysOnTopHint, false);
            }
            w->showFullScreen();
        } else if (!on && w->isFullScreen()) {
            w->showNormal();
            applyTopmost(w); // a wish recorded during full screen takes effect now
        }
    } else if (method == QLatin1String("minimize")) {
        w->showMinimized();
    } else if (method == QLatin1String("placeAtCorner")) {
        if (compositorPlaces()) {
            reply.error(QStringLiteral("unsupported"), QStringLiteral("the window system places windows itself"));
            return;
        }
        const QRect available = availableArea(w);
        if (available.isValid()) {
            w->move(childWindowCornerPosition(available, w->frameGeometry().size(), intArg(args, "slot", 0)));
        }
    } else if (method == QLatin1String("setTitle")) {
        w->setWindowTitle(args.textOr(QStringLiteral("title"), QString()));
    } else if (method == QLatin1String("setSize")) {
        const auto minWidth = args.number(QStringLiteral("minWidth"));
        const auto minHeight = args.number(QStringLiteral("minHeight"));
        if (minWidth && minHeight && !w->isFullScreen()) {
            w->setMinimumSize(intArg(args, "minWidth", 0), intArg(args, "minHeight", 0));
        }
        resize(w, QSize(intArg(args, "width", 420), intArg(args, "height", 640)));
    } else {
        reply.notImplemented();
        return;
    }
    reply.success();
}

void ChildWindowBridge::open(const QString& id, const quorvell::ChannelMap& args, const quorvell::ReplySink& reply)
{
    if (ChildWindow* existing = window(id)) {
        // Brought forward; its size, title and pin stay.
        existing->show();
        existing->raise();
        existing->activateWindow();
        reply.success(existing->viewId());
        return;
    }
    auto* w = new ChildWindow(*this, id, _nextViewId++);
    const int width = std::max(1, intArg(args, "width", 420));
    const int height = std::max(1, intArg(args, "height", 640));
    w->setMinimumSize(std::max(0, intArg(args, "minWidth", 320)), std::max(0, intArg(args, "minHeight", 240)));
    w->resize(width, height);
    w->setWindowTitle(args.textOr(QStringLiteral("title"), QString()));

    QRect frame(QPoint(0, 0), w->size());
    if (_mainWindow && _mainWindow->isVisible() && !_mainWindow->isMinimized()) {
        frame.moveCenter(_mainWindow->frameGeometry().center());
    } else if (const QRect available = availableArea(_mainWindow); available.isValid()) {
        frame.moveCenter(available.center());
    }
    w->move(frame.topLeft());

    _pinned[id] = args.boolOr(QStringLiteral("topmost"), false);
    applyTopmost(w);
    _windows[id] = w;
    reply.success(w->viewId());
}

void ChildWindowBridge::close(const QString& id)
{
    const auto it = _windows.find(id);
    if (it != _windows.end()) {
        if (ChildWindow* w = it->second.data()) {
            w->_closing = true;
            w->hide();
            w->deleteLater();
        }
        _windows.erase(it);
    }
    _pinned.erase(id);
}

void ChildWindowBridge::applyTopmost(ChildWindow* w)
{
    const bool pinned = isPinned(w->id());
    if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == pinned) {
        return;
    }
    // Changing a window's flags hides it: a shown window is shown again.
    const bool visible = w->isVisible();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, pinned);
    if (visible) {
        w->show();
    }
}

void ChildWindowBridge::resize(ChildWindow* w, QSize content)
{
    if (w->isFullScreen()) {
        return;
    }
    const QRect frame = w->frameGeometry();
    const QSize margins = frame.size() - w->geometry().size();
    const QRect target = childWindowResizedFrame(frame, content + margins, availableArea(w));
    w->resize(target.size() - margins);
    w->move(target.topLeft());
}

void ChildWindowBridge::closeRequested(ChildWindow* w)
{
    if (_bus) {
        _bus->send(quorvell::ChannelSide::logic, quorvell::host_channels::kChildWindow,
            QStringLiteral("closeRequested"), quorvell::ChannelMap{{"id", w->id()}});
    }
}

void ChildWindowBridge::answerScreenReaderRunning(const quorvell::ReplySink& reply)
{
    // Desktops publish the screen reader's state on the accessibility bus's
    // launcher, on the session bus; no answer within a second: not running.
    if (!_sessionBus.isConnected()) {
        reply.success(false);
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("ScreenReaderEnabled");
    auto* watcher = new QDBusPendingCallWatcher(_sessionBus.asyncCall(get, 1000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [reply](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusVariant> answer = *w;
        reply.success(!answer.isError() && answer.value().variant().toBool());
        w->deleteLater();
    });
}
