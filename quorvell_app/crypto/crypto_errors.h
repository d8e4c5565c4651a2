#pragma once

// Failures of the end-to-end encryption code. Their texts are part of the
// interface: the session managers and delivery policies classify a failure by
// substrings of its lower-cased what().

#include <stdexcept>
#include <string>

namespace quorvell::crypto {

// A broken protocol or session state. what() is "Bad state: " + message.
class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& message);
    const std::string& message() const { return _message; }

private:
    std::string _message;
};

// Malformed input; the message names the field. what() is "FormatError: " + message.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message);
    const std::string& message() const { return _message; }

private:
    std::string _message;
};

// Wrong parameters given by the caller. what() is the message itself.
class ArgumentError : public std::invalid_argument {
public:
    explicit ArgumentError(const std::string& message)
        : std::invalid_argument(message)
    {
    }
};

// The authenticated cipher refused the ciphertext: wrong key, altered bytes
// or altered associated data.
class AuthenticationError : public std::runtime_error {
public:
    AuthenticationError();
};

} // namespace quorvell::crypto
