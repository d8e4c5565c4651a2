#include "desktop/desktop_error_guard.h"

#include "core/diag_log.h"

#include <QLabel>

namespace quorvell {

DesktopErrorGuard::DesktopErrorGuard(DiagLog& log, bool showWidgetErrors)
    : _log(log)
    , _show(showWidgetErrors)
{
}

bool DesktopErrorGuard::showWidgetErrorsFromEnvironment()
{
    return qEnvironmentVariable("QUORVELL_SHOW_WIDGET_ERRORS") == QStringLiteral("1");
}

void DesktopErrorGuard::install(Handler previous)
{
    _previous = std::move(previous);
}

void DesktopErrorGuard::report(const WidgetError& error) const
{
    const QString firstLine = error.error.section(QLatin1Char('\n'), 0, 0);
    _log.event(QStringLiteral("ui"), QStringLiteral("widget_error"),
        {{QStringLiteral("lib"), error.library},
            {QStringLiteral("ctx"), error.context.isEmpty() ? QStringLiteral("-") : error.context},
            {QStringLiteral("err"), firstLine}, {QStringLiteral("at"), error.stackTop}});
    if (_previous) {
        _previous(error);
    }
}

QWidget* DesktopErrorGuard::buildErrorPanel(const WidgetError& error, QWidget* parent) const
{
    if (!_show) {
        auto* empty = new QWidget(parent);
        empty->setFixedSize(0, 0);
        return empty;
    }
    auto* label = new QLabel(error.library + QStringLiteral(": ") + error.error, parent);
    label->setStyleSheet(QStringLiteral("background:#B00020;color:white;padding:4px;"));
    label->setWordWrap(true);
    return label;
}

} // namespace quorvell
