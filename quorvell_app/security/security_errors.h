#pragma once

#include <QString>

#include <stdexcept>

namespace quorvell {

// A broken or unusable state; what() is "Bad state: " + message, and message()
// alone is the sentence callers compare.
class SecurityStateError : public std::runtime_error {
public:
    explicit SecurityStateError(const QString& message);
    const QString& message() const { return _message; }

private:
    QString _message;
};

// A wrong parameter; what() is "Invalid argument(s) (name): message", or
// "Invalid argument(s): message" without a name.
class SecurityArgumentError : public std::invalid_argument {
public:
    SecurityArgumentError(const QString& message, const QString& name = {});
    const QString& message() const { return _message; }
    const QString& name() const { return _name; }

private:
    QString _message;
    QString _name;
};

// A stored JSON value of the wrong type.
class SecurityTypeError : public std::runtime_error {
public:
    explicit SecurityTypeError(const QString& message);
};

// The first line of a failure's text form (for logs and error details).
QString firstLine(const QString& text);

// The text form of the exception being handled (call inside a catch block):
// KeychainException::toString(), the security errors' what(), or what().
QString currentFailureText();
// The type name of the exception being handled, without namespace
// ("KeychainException", "SecurityStateError", ...).
QString currentFailureTypeName();

} // namespace quorvell
