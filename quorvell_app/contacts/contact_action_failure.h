#pragma once

// The typed failure of contact, call, blocking and direct-message actions.
// Screens show `message` when it was given, else their own text for the code.

#include <QString>

#include <exception>
#include <stdexcept>

namespace quorvell {

enum class ContactActionFailureCode {
    profileNotFound,
    recipientNoDevices,
    transportBlocked,
    serviceUnavailable,
    callsDisabledGlobally,
    callsDisabledForContact,
    generic,
};

// "ContactActionFailureCode.<name>".
QString toText(ContactActionFailureCode code);
QString defaultMessage(ContactActionFailureCode code);

class ContactActionFailure : public std::runtime_error {
public:
    explicit ContactActionFailure(ContactActionFailureCode code, std::exception_ptr cause = nullptr);
    ContactActionFailure(ContactActionFailureCode code, std::exception_ptr cause, QString message);

    ContactActionFailureCode code;
    std::exception_ptr cause;
    QString message;
    bool hasCustomMessage = false;
};

// Sorts an error into a code: typed transport failures and known sentences
// first, else the fallback.
ContactActionFailureCode classifyContactActionFailure(
    std::exception_ptr error, ContactActionFailureCode fallbackCode = ContactActionFailureCode::generic);
// The failure a screen shows for an error; a ContactActionFailure stays as
// it is.
ContactActionFailure describeContactActionFailure(
    std::exception_ptr error, ContactActionFailureCode fallbackCode = ContactActionFailureCode::generic);

} // namespace quorvell
