#pragma once

#include "desktop/window_manager.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class AudioTestBridge;
class ChildWindowBridge;
class ClipboardGuardBridge;
class DockBadgeBridge;
class GlobalHotKeyBridge;
class ImagePrepBridge;
class LoginItemBridge;
class MusicTagsBridge;
class PdfRenderBridge;
class PowerStateBridge;
class ScreenPrivacyBridge;
class SparkleBridge;
class SpeechTranscribeBridge;
class TranslationBridge;
class WindowVisibilityBridge;

namespace quorvell {
class ChannelBus;
class Scheduler;
} // namespace quorvell

// The application's one main window. The logic reaches it only through the
// WindowManager interface.
class MainWindow final : public QWidget, public quorvell::WindowManager {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The child windows' bridge (views of child windows), once attached.
    ChildWindowBridge* childWindows() const { return _childWindowBridge.get(); }

    // Creates the host's bridges and installs each on its channel, in a fixed
    // order, before the event loop runs: every host channel answers from the
    // logic's first frame on. The bridges stay for the life of the window.
    void attachBridges(quorvell::ChannelBus& bus, quorvell::Scheduler& scheduler);
    // What the bridges put off until the first frame and the controller's
    // start need not wait for it: the clipboard guard's first hash, which
    // asks the window system and waits for its answers.
    void finishBridgeSetUp();

    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> waitUntilReadyToShow(const quorvell::WindowOptions& options) override;
    void setBounds(const QRect& bounds) override;
    void setPreventClose(bool prevent) override;
    QCoro::Task<void> show() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> hide() override;
    bool isVisible() const override { return QWidget::isVisible(); }
    QWidget* contentHost() override { return this; }

    // Told once per change whether the window can be seen (shown and not
    // minimised); at once when it is hidden as the handler is installed.
    void setVisibilityHandler(std::function<void(bool)> handler);

    // Called when the close button is pressed while close prevention is on.
    void setCloseRequestedHandler(std::function<void()> handler) { _onCloseRequested = std::move(handler); }

    // Whether the window has painted its first frame.
    bool hasPainted() const { return _painted; }

Q_SIGNALS:
    // Once, on the event-loop turn after the first frame was painted (so the
    // frame has reached the screen before anything waiting for it runs).
    void firstPainted();

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor _background = QColor::fromRgba(0xFF1A1B1E);
    bool _preventClose = false;
    bool _painted = false;
    std::function<void()> _onCloseRequested;

    // The host's bridges, one per channel.
    QPointer<quorvell::ChannelBus> _bus;
    std::unique_ptr<PowerStateBridge> _powerStateBridge;
    std::unique_ptr<TranslationBridge> _translationBridge;
    std::unique_ptr<SparkleBridge> _sparkleBridge;
    std::unique_ptr<ClipboardGuardBridge> _clipboardGuardBridge;
    std::unique_ptr<SpeechTranscribeBridge> _speechTranscribeBridge;
    std::unique_ptr<ScreenPrivacyBridge> _screenPrivacyBridge;
    std::unique_ptr<ChildWindowBridge> _childWindowBridge;
    std::unique_ptr<ImagePrepBridge> _imagePrepBridge;
    std::unique_ptr<MusicTagsBridge> _musicTagsBridge;
    std::unique_ptr<AudioTestBridge> _audioTestBridge;
    std::unique_ptr<PdfRenderBridge> _pdfRenderBridge;
    std::unique_ptr<LoginItemBridge> _loginItemBridge;
    std::unique_ptr<DockBadgeBridge> _dockBadgeBridge;
    std::unique_ptr<GlobalHotKeyBridge> _globalHotKeyBridge;
    std::unique_ptr<WindowVisibilityBridge> _visibilityBridge;
};
