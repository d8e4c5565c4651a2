#include "main_window.h"

#include "audio_test_bridge.h"
#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "child_window_bridge.h"
#include "clipboard_guard_bridge.h"
#include "dock_badge_bridge.h"
#include "global_hotkey_bridge.h"
#include "image_prep_bridge.h"
#include "login_item_bridge.h"
#include "media_module.h"
#include "music_tags_bridge.h"
#include "pdf_render_bridge.h"
#include "power_state_bridge.h"
#include "screen_privacy_bridge.h"
#include "sparkle_bridge.h"
#include "speech_transcribe_bridge.h"
#include "translation_bridge.h"
#include "window_visibility_bridge.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QStandardPaths>

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent)
    , _visibilityBridge(std::make_unique<WindowVisibilityBridge>(*this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

MainWindow::~MainWindow()
{
    _visibilityBridge->setHandler(nullptr);
    if (_bus) {
        _bus->setStreamHandler(quorvell::host_channels::kPowerState, nullptr);
    }
}

void MainWindow::attachBridges(quorvell::ChannelBus& bus, quorvell::Scheduler& scheduler)
{
    namespace ch = quorvell::host_channels;
    _bus = &bus;
    _powerStateBridge = std::make_unique<PowerStateBridge>(scheduler,
        PowerStateBridge::BusSource([] { return QDBusConnection::systemBus(); }),
        PowerStateBridge::BusSource([] { return QDBusConnection::sessionBus(); }));
    _translationBridge = std::make_unique<TranslationBridge>();
    _sparkleBridge = std::make_unique<SparkleBridge>();
    _clipboardGuardBridge = std::make_unique<ClipboardGuardBridge>(QGuiApplication::clipboard());
    _speechTranscribeBridge = std::make_unique<SpeechTranscribeBridge>();
    _screenPrivacyBridge = std::make_unique<ScreenPrivacyBridge>();
    _childWindowBridge
        = std::make_unique<ChildWindowBridge>(this, QDBusConnection::sessionBus(), QGuiApplication::platformName());
    // The media bridges share one module, loaded when one of them first
    // needs it.
    auto media = std::make_shared<MediaModule>(MediaModule::programFolder());
    _imagePrepBridge = std::make_unique<ImagePrepBridge>(media);
    _musicTagsBridge = std::make_unique<MusicTagsBridge>(media);
    _audioTestBridge = std::make_unique<AudioTestBridge>(media);
    _pdfRenderBridge = std::make_unique<PdfRenderBridge>(media);
    _loginItemBridge
        = std::make_unique<LoginItemBridge>(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
            QCoreApplication::applicationFilePath());
    _dockBadgeBridge = std::make_unique<DockBadgeBridge>(QDBusConnection::sessionBus());
    _globalHotKeyBridge = std::make_unique<GlobalHotKeyBridge>();

    bus.setStreamHandler(ch::kPowerState, _powerStateBridge.get());
    _translationBridge->attach(bus);
    _sparkleBridge->attach(bus);
    _clipboardGuardBridge->attach(bus);
    _speechTranscribeBridge->attach(bus);
    _screenPrivacyBridge->attach(bus);
    _childWindowBridge->attach(bus);
    _imagePrepBridge->attach(bus);
    _musicTagsBridge->attach(bus);
    _audioTestBridge->attach(bus);
    _pdfRenderBridge->attach(bus);
    _loginItemBridge->attach(bus);
    _dockBadgeBridge->attach(bus);
    _globalHotKeyBridge->attach(bus);
}

void MainWindow::finishBridgeSetUp()
{
    if (_clipboardGuardBridge) {
        _clipboardGuardBridge->takeBaseline();
    }
}

void MainWindow::setVisibilityHandler(std::function<void(bool)> handler)
{
    _visibilityBridge->setHandler(std::move(handler));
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
    if (!_painted) {
        _painted = true;
        QMetaObject::invokeMethod(this, &MainWindow::firstPainted, Qt::QueuedConnection);
    }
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
