#pragma once

#include <QObject>
#include <QPoint>

#include <optional>

namespace quorvell {

// Where the pointer last went down anywhere in the application, in global
// coordinates (the viewers and dialogs that grow out of the click point
// read it when they open). One per runtime (`ctx.slot<DPointerMemory>()`).
class DPointerMemory : public QObject {
    Q_OBJECT
public:
    DPointerMemory() = default;

    // Starts remembering: one application-wide event filter that only looks
    // (it never takes an event). Later calls do nothing.
    void install();
    bool isInstalled() const { return _installed; }
    // None before the first press after install().
    std::optional<QPoint> lastPointerDown() const { return _last; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _installed = false;
    std::optional<QPoint> _last;
};

} // namespace quorvell
