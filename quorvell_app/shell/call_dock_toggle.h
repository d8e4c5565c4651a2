#pragma once

#include "design/colors.h"
#include "design/controls.h"

#include <functional>

namespace quorvell {

// The state of a call dock toggle that decides its colours.
struct CallDockStyle {
    bool active = false;
    bool danger = false;
    bool accent = false;
    bool neutralOff = false;
};
struct CallDockColors {
    QRgb glyph;
    QRgb label;
    QRgb fill;
    bool operator==(const CallDockColors&) const = default;
};
CallDockColors callDockColors(const CallDockStyle& style, bool hovered, bool pressed, const DColorSet& c);

// The labelled pill of the call windows' docks (microphone, camera, screen,
// end call), with an optional chevron beside it that opens a device picker.
class CallDockToggle : public DControl {
    Q_OBJECT
public:
    struct Options {
        DGlyph icon;
        QString label;
        QString tooltip;
        CallDockStyle style;
        bool enabled = true;
        std::function<void()> onTap;
        std::function<void(QWidget* chevron)> onPickDevice; // none: no chevron
    };
    explicit CallDockToggle(Options options, QWidget* parent = nullptr);
    void setOptions(Options options);
    const Options& options() const { return _o; }
    QWidget* chevron() const { return _chevron; }
    CallDockColors shownColors() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _refresh();
    double _bodyWidth() const;
    Options _o;
    DColorTween _fill;
    DPressScale _press;
    DMorphIcon _morph;
    class DesktopTooltip* _tooltip = nullptr;
    DControl* _chevron = nullptr;
};

// Announces toggles as buttons, toggled by `active` unless destructive.
void installCallDockAccessibility();

} // namespace quorvell
