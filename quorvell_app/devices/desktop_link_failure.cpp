#include "devices/desktop_link_failure.h"

#include "core/text.h"

#include <typeinfo>

namespace quorvell {

DesktopLinkFailure::DesktopLinkFailure(QString message, std::exception_ptr cause)
    : std::runtime_error(toStd(message))
    , _message(std::move(message))
    , _cause(std::move(cause))
{
}

QString DesktopLinkFailure::causeText() const
{
    return _cause ? describeDesktopLinkError(_cause) : QString();
}

DesktopLinkStateError::DesktopLinkStateError(const QString& message)
    : std::runtime_error(toStd(message))
{
}

DesktopLinkFailure desktopLinkFailureFromError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DesktopLinkFailure& failure) {
        return failure;
    } catch (...) {
        return DesktopLinkFailure(
            QStringLiteral("Invalid desktop sync payload. Regenerate QR and retry."), std::current_exception());
    }
}

QString describeDesktopLinkError(std::exception_ptr error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const DesktopLinkFailure& e) {
        return QStringLiteral("DesktopLinkFailure: ") + e.message();
    } catch (const DesktopLinkStateError& e) {
        return QStringLiteral("StateError: ") + QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return QString::fromLatin1(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace quorvell
