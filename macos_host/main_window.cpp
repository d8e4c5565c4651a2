#include "main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QCoro::Task<void> MainWindow::ensureInitialized()
{
    co_return;
}

QCoro::Task<void> MainWindow::waitUntilReadyToShow(const quorvell::WindowOptions& options)
{
    _background = options.background;
    setWindowTitle(options.title);
    setMinimumSize(options.minimumSize);
    resize(options.size.expandedTo(options.minimumSize));
    if (options.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    // A window without the system title bar would also lose the window
    // buttons on Linux desktops, so the decorations stay; the content is
    // drawn edge to edge below them.
    co_return;
}

void MainWindow::setBounds(const QRect& bounds)
{
    setGeometry(bounds);
}

void MainWindow::setPreventClose(bool prevent)
{
    _preventClose = prevent;
}

QCoro::Task<void> MainWindow::show()
{
    QWidget::show();
    co_return;
}

QCoro::Task<void> MainWindow::focus()
{
    if (isMinimized()) {
        showNormal();
    }
    raise();
    activateWindow();
    co_return;
}

QCoro::Task<void> MainWindow::hide()
{
    QWidget::hide();
    co_return;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (_preventClose && _onCloseRequested) {
        event->ignore();
        _onCloseRequested();
        return;
    }
    event->accept();
}

void MainWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), _background);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (QObject* child : children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && !w->isWindow()) {
            w->setGeometry(rect());
        }
    }
}
