#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace quorvell {

class DiagLog;

// Catches failures of interface parts: each is logged as "ui"/"widget_error",
// and the failing part draws nothing unless QUORVELL_SHOW_WIDGET_ERRORS=1.
class DesktopErrorGuard {
public:
    struct WidgetError {
        QString library;
        QString context;
        QString error;
        QString stackTop;
    };
    using Handler = std::function<void(const WidgetError&)>;

    DesktopErrorGuard(DiagLog& log, bool showWidgetErrors);

    // Replaces the current handler; the previous one is still called after logging.
    void install(Handler previous = {});
    // Reports a failure of an interface part.
    void report(const WidgetError& error) const;
    // The panel shown in place of a part that failed to build: an empty,
    // zero-size widget, or a visible error text when errors are shown.
    QWidget* buildErrorPanel(const WidgetError& error, QWidget* parent) const;
    bool showsWidgetErrors() const { return _show; }

    static bool showWidgetErrorsFromEnvironment();

private:
    DiagLog& _log;
    bool _show;
    Handler _previous;
};

} // namespace quorvell
