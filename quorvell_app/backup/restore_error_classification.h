#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace quorvell {

// What the restore screens tell the user, in this order.
enum class EncryptedRestoreFailureKind { wrongPassword, invalidPayload, networkUnavailable };

// The one failure of every restore from a safe backup or recovery kit: its
// kind and the failure that caused it. what() is the cause's text form.
class EncryptedRestoreException : public std::runtime_error {
public:
    EncryptedRestoreException(EncryptedRestoreFailureKind kind, std::exception_ptr cause);
    EncryptedRestoreFailureKind kind() const { return _kind; }
    const std::exception_ptr& cause() const { return _cause; }

private:
    EncryptedRestoreFailureKind _kind;
    std::exception_ptr _cause;
};

// First match wins: an EncryptedRestoreException's own kind; the cipher's
// authentication failure or its words; network failures by type or phrase;
// everything else is an invalid payload. Never fails.
EncryptedRestoreFailureKind classifyEncryptedRestoreError(const std::exception_ptr& failure);
// An EncryptedRestoreException unchanged, anything else wrapped in one.
std::exception_ptr describeEncryptedRestoreError(const std::exception_ptr& failure);
bool _looksLikeNetworkFailure(const std::exception_ptr& failure, const QString& lowerText);

// The text form of a failure (what(), or the keychain and secret failures'
// own text forms).
QString failureText(const std::exception_ptr& failure);

} // namespace quorvell
