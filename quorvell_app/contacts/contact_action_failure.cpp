#include "contacts/contact_action_failure.h"

#include "transport/resilient_http_client.h"
#include "transport/resilient_web_socket.h"
#include "transport/transport_core.h"

#include <QRegularExpression>

namespace quorvell {

namespace {

QString errorText(const std::exception_ptr& error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* n : needles) {
        if (text.contains(QLatin1String(n))) {
            return true;
        }
    }
    return false;
}

} // namespace

QString toText(ContactActionFailureCode code)
{
    const char* name = "generic";
    switch (code) {
    case ContactActionFailureCode::profileNotFound:
        name = "profileNotFound";
        break;
    case ContactActionFailureCode::recipientNoDevices:
        name = "recipientNoDevices";
        break;
    case ContactActionFailureCode::transportBlocked:
        name = "transportBlocked";
        break;
    case ContactActionFailureCode::serviceUnavailable:
        name = "serviceUnavailable";
        break;
    case ContactActionFailureCode::callsDisabledGlobally:
        name = "callsDisabledGlobally";
        break;
    case ContactActionFailureCode::callsDisabledForContact:
        name = "callsDisabledForContact";
        break;
    case ContactActionFailureCode::generic:
        break;
    }
    return QStringLiteral("ContactActionFailureCode.") + QLatin1String(name);
}

QString defaultMessage(ContactActionFailureCode code)
{
    switch (code) {
    case ContactActionFailureCode::profileNotFound:
        return QStringLiteral("Quorvell ID was not found on this server.");
    case ContactActionFailureCode::recipientNoDevices:
        return QStringLiteral("Recipient has no reachable devices. Ask the contact to open Quorvell and try again.");
    case ContactActionFailureCode::transportBlocked:
        return QStringLiteral("This action is unavailable because the app is bound to a different server.");
    case ContactActionFailureCode::serviceUnavailable:
        return QStringLiteral("Server is unavailable right now. Try again in a moment.");
    case ContactActionFailureCode::callsDisabledGlobally:
        return QStringLiteral("Calls are disabled in Privacy settings.");
    case ContactActionFailureCode::callsDisabledForContact:
        return QStringLiteral("Calls are disabled for this contact.");
    case ContactActionFailureCode::generic:
        break;
    }
    return QStringLiteral("Could not complete the action. Try again.");
}

ContactActionFailure::ContactActionFailure(ContactActionFailureCode code_, std::exception_ptr cause_)
    : std::runtime_error(defaultMessage(code_).toStdString())
    , code(code_)
    , cause(std::move(cause_))
    , message(defaultMessage(code_))
{
}

ContactActionFailure::ContactActionFailure(ContactActionFailureCode code_, std::exception_ptr cause_, QString message_)
    : std::runtime_error(message_.toStdString())
    , code(code_)
    , cause(std::move(cause_))
    , message(std::move(message_))
    , hasCustomMessage(true)
{
}

ContactActionFailureCode classifyContactActionFailure(std::exception_ptr error, ContactActionFailureCode fallbackCode)
{
    if (!error) {
        return fallbackCode;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ContactActionFailure& f) {
        return f.code;
    } catch (const HttpTransportError&) {
        // Time-outs, sockets and TLS handshakes of the HTTP client.
        return ContactActionFailureCode::serviceUnavailable;
    } catch (const WebSocketError&) {
        return ContactActionFailureCode::serviceUnavailable;
    } catch (const TransportCoreException&) {
        return ContactActionFailureCode::serviceUnavailable;
    } catch (...) {
    }
    const QString text = errorText(error).toLower();
    if (containsAny(text, {"no such quorvell id", "profile not found"})) {
        return ContactActionFailureCode::profileNotFound;
    }
    if (containsAny(text, {"calltargetunavailable", "no target devices", "no reachable devices"})) {
        return ContactActionFailureCode::recipientNoDevices;
    }
    if (containsAny(text, {"transport blocked", "different server", "server binding mismatch"})) {
        return ContactActionFailureCode::transportBlocked;
    }
    if (text.contains(QLatin1String("calls are disabled in privacy settings"))) {
        return ContactActionFailureCode::callsDisabledGlobally;
    }
    if (text.contains(QLatin1String("calls are disabled for this contact"))) {
        return ContactActionFailureCode::callsDisabledForContact;
    }
    static const QRegularExpression listDevices5xx(QStringLiteral("listdevices failed:\\s*5\\d\\d\\b"));
    if (containsAny(text,
            {"failed host lookup", "socketexception", "timeoutexception", "timed out", "connection refused",
                "network is unreachable", "connection reset by peer", "profileexists failed", "searchprofiles failed",
                "fetchbundle failed", "relay blocks set failed", "relay blocks list failed"})
        || listDevices5xx.match(text).hasMatch()) {
        return ContactActionFailureCode::serviceUnavailable;
    }
    return fallbackCode;
}

ContactActionFailure describeContactActionFailure(std::exception_ptr error, ContactActionFailureCode fallbackCode)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ContactActionFailure& f) {
            return f;
        } catch (...) {
        }
    }
    if (errorText(error).toLower().contains(QLatin1String("peer identity key changed"))) {
        return ContactActionFailure(ContactActionFailureCode::generic, error,
            QStringLiteral("This contact's safety key changed. Verify the new device before continuing."));
    }
    return ContactActionFailure(classifyContactActionFailure(error, fallbackCode), error);
}

} // namespace quorvell
