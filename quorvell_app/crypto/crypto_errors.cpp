#include "crypto/crypto_errors.h"

namespace quorvell::crypto {

StateError::StateError(const std::string& message)
    : std::runtime_error("Bad state: " + message)
    , _message(message)
{
}

FormatError::FormatError(const std::string& message)
    : std::runtime_error("FormatError: " + message)
    , _message(message)
{
}

AuthenticationError::AuthenticationError()
    : std::runtime_error("AuthenticationError: wrong message authentication code (MAC)")
{
}

} // namespace quorvell::crypto
