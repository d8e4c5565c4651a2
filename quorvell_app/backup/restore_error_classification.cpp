#include "backup/restore_error_classification.h"

#include "crypto/crypto_errors.h"
#include "security/security_errors.h"

#include <array>
#include <system_error>

namespace quorvell {

namespace {

QString textOf(const std::exception_ptr& failure)
{
    if (!failure) {
        return QStringLiteral("unknown failure");
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return currentFailureText();
    }
}

QString typeNameOf(const std::exception_ptr& failure)
{
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return currentFailureTypeName();
    }
}

// The failure types of the network stack this program uses (the transport's
// HTTP and WebSocket errors, and the system's socket errors), lower case.
constexpr std::array kNetworkTypeNames = {"httptransporterror", "httptimeouterror", "websocketerror", "socketexception",
    "timeoutexception", "handshakeexception"};

// A system error of the socket layer (a disk error is not one).
bool isNetworkSystemError(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        static const std::errc kNetwork[] = {std::errc::connection_refused, std::errc::connection_reset,
            std::errc::connection_aborted, std::errc::timed_out, std::errc::network_unreachable,
            std::errc::host_unreachable, std::errc::network_down, std::errc::not_connected};
        for (const auto c : kNetwork) {
            if (e.code() == std::make_error_condition(c)) {
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

constexpr std::array kNetworkPhrases = {"failed host lookup", "no route to host", "network is unreachable",
    "connection closed", "connection refused", "connection reset", "software caused connection abort"};

} // namespace

EncryptedRestoreException::EncryptedRestoreException(EncryptedRestoreFailureKind kind, std::exception_ptr cause)
    : std::runtime_error(textOf(cause).toStdString())
    , _kind(kind)
    , _cause(std::move(cause))
{
}

QString failureText(const std::exception_ptr& failure)
{
    return textOf(failure);
}

bool _looksLikeNetworkFailure(const std::exception_ptr& failure, const QString& lowerText)
{
    if (failure && isNetworkSystemError(failure)) {
        return true;
    }
    const QString type = typeNameOf(failure).toLower();
    for (const char* name : kNetworkTypeNames) {
        if (type == QLatin1String(name) || lowerText.contains(QLatin1String(name))) {
            return true;
        }
    }
    for (const char* phrase : kNetworkPhrases) {
        if (lowerText.contains(QLatin1String(phrase))) {
            return true;
        }
    }
    return false;
}

EncryptedRestoreFailureKind classifyEncryptedRestoreError(const std::exception_ptr& failure)
{
    if (!failure) {
        return EncryptedRestoreFailureKind::invalidPayload;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const EncryptedRestoreException& e) {
        return e.kind();
    } catch (const crypto::AuthenticationError&) {
        return EncryptedRestoreFailureKind::wrongPassword;
    } catch (...) {
    }
    const QString lower = textOf(failure).toLower();
    if (lower.contains(QLatin1String("authenticationerror")) || lower.contains(QLatin1String("authentication"))
        || lower.contains(QLatin1String("bad tag")) || lower.contains(QLatin1String("mac check failed"))) {
        return EncryptedRestoreFailureKind::wrongPassword;
    }
    if (_looksLikeNetworkFailure(failure, lower)) {
        return EncryptedRestoreFailureKind::networkUnavailable;
    }
    return EncryptedRestoreFailureKind::invalidPayload;
}

std::exception_ptr describeEncryptedRestoreError(const std::exception_ptr& failure)
{
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const EncryptedRestoreException&) {
        return failure;
    } catch (...) {
    }
    return std::make_exception_ptr(EncryptedRestoreException(classifyEncryptedRestoreError(failure), failure));
}

} // namespace quorvell
