#pragma once

// The typed failure of linking this computer to an account: an English
// sentence the sign-in screen shows as it is, and the underlying error for
// diagnostics.

#include <QString>

#include <exception>
#include <stdexcept>

namespace quorvell {

class DesktopLinkFailure : public std::runtime_error {
public:
    explicit DesktopLinkFailure(QString message, std::exception_ptr cause = nullptr);

    const QString& message() const { return _message; }
    // Null when the failure has no underlying error.
    std::exception_ptr cause() const { return _cause; }
    // "<type>: <text>" of the cause, empty without one.
    QString causeText() const;

private:
    QString _message;
    std::exception_ptr _cause;
};

// A state the linking steps refuse ("state not ready", a bundle field that
// fails its check).
class DesktopLinkStateError : public std::runtime_error {
public:
    explicit DesktopLinkStateError(const QString& message);
};

// A DesktopLinkFailure passes unchanged; any other error becomes the
// invalid-payload failure with the error as its cause.
DesktopLinkFailure desktopLinkFailureFromError(std::exception_ptr error);

// "<type>: <text>" of an error, for diagnostics.
QString describeDesktopLinkError(std::exception_ptr error);

} // namespace quorvell
