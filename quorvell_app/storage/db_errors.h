#pragma once

#include <QString>

#include <stdexcept>

namespace quorvell {

// A store operation refused a change that breaks a stored rule (a changed
// peer identity key, an unsupported snapshot table). what() is
// "Bad state: " + message; callers classify by the message text.
class StoreStateError : public std::runtime_error {
public:
    explicit StoreStateError(const QString& message)
        : std::runtime_error(("Bad state: " + message).toStdString())
        , _message(message)
    {
    }
    const QString& message() const { return _message; }

private:
    QString _message;
};

} // namespace quorvell
