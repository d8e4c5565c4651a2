#pragma once

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace quorvell {

// How the main window is first laid out.
struct WindowOptions {
    static constexpr int kDefaultWidth = 1440;
    static constexpr int kDefaultHeight = 920;
    QSize size{kDefaultWidth, kDefaultHeight};
    bool center = true;
    QSize minimumSize{960, 640};
    QColor background = QColor::fromRgba(0xFF1A1B1E);
    QString title = QStringLiteral("Quorvell");
    // Content drawn under the window buttons, as far as the platform allows.
    bool hiddenTitleBar = true;
};

// The host program's main window as the application logic sees it. The host
// owns the window; the logic only asks it to do things.
class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual QCoro::Task<void> ensureInitialized() = 0;
    // Applies the options; completes when the window is ready to be shown.
    virtual QCoro::Task<void> waitUntilReadyToShow(const WindowOptions& options) = 0;
    virtual void setBounds(const QRect& bounds) = 0;
    // With close prevention on, the close button reaches closeRequested
    // handling of the root view instead of closing the window.
    virtual void setPreventClose(bool prevent) = 0;
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<void> focus() = 0;
    virtual QCoro::Task<void> hide() = 0;
    virtual bool isVisible() const = 0;
    // The widget the root view is mounted into.
    virtual QWidget* contentHost() = 0;
};

} // namespace quorvell
