#pragma once

#include "desktop/window_manager.h"

#include <QWidget>

#include <functional>

// The application's one main window. The logic reaches it only through the
// WindowManager interface.
class MainWindow final : public QWidget, public quorvell::WindowManager {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> waitUntilReadyToShow(const quorvell::WindowOptions& options) override;
    void setBounds(const QRect& bounds) override;
    void setPreventClose(bool prevent) override;
    QCoro::Task<void> show() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> hide() override;
    bool isVisible() const override { return QWidget::isVisible(); }
    QWidget* contentHost() override { return this; }

    // Called when the close button is pressed while close prevention is on.
    void setCloseRequestedHandler(std::function<void()> handler) { _onCloseRequested = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor _background = QColor::fromRgba(0xFF1A1B1E);
    bool _preventClose = false;
    std::function<void()> _onCloseRequested;
};
