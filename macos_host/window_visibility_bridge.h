#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

// Tells the application logic whether the main window can be seen: shown and
// not minimised. The logic counts as being in the foreground exactly then.
// It watches the window's show, hide, state and activation events and
// reports each change once; the receiver assumes a visible window until told
// otherwise, so installing a handler while the window is hidden reports that.
class WindowVisibilityBridge final : public QObject {
    Q_OBJECT
public:
    explicit WindowVisibilityBridge(QWidget& window, QObject* parent = nullptr);
    ~WindowVisibilityBridge() override;

    // The receiver of changes; none stops the reports.
    void setHandler(std::function<void(bool)> handler);

    // Whether the window can be seen now.
    bool windowVisible() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void report();

    QPointer<QWidget> _window;
    std::function<void(bool)> _handler;
    bool _reported = true;
};
