#include "security/security_errors.h"

#include "security/keychain_backend.h"
#include "security/secure_secrets.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace quorvell {

SecurityStateError::SecurityStateError(const QString& message)
    : std::runtime_error(("Bad state: " + message).toStdString())
    , _message(message)
{
}

namespace {
std::string argumentText(const QString& message, const QString& name)
{
    if (name.isEmpty()) {
        return ("Invalid argument(s): " + message).toStdString();
    }
    return ("Invalid argument(s) (" + name + "): " + message).toStdString();
}
} // namespace

SecurityArgumentError::SecurityArgumentError(const QString& message, const QString& name)
    : std::invalid_argument(argumentText(message, name))
    , _message(message)
    , _name(name)
{
}

SecurityTypeError::SecurityTypeError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

QString firstLine(const QString& text)
{
    const auto nl = text.indexOf(QLatin1Char('\n'));
    return nl < 0 ? text : text.left(nl);
}

QString currentFailureText()
{
    try {
        throw;
    } catch (const KeychainException& e) {
        return e.toString();
    } catch (const SecureSecretUnreadable& e) {
        return e.toString();
    } catch (const SecretMessageError& e) {
        return e.toString();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QString currentFailureTypeName()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return QStringLiteral("unknown");
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type->name());
    std::free(demangled);
    const auto colons = name.lastIndexOf(QStringLiteral("::"));
    return colons < 0 ? name : name.mid(colons + 2);
}

} // namespace quorvell
