#pragma once

// Short, log-safe forms of an error for diagnostic events and status fields:
// a reason code, a slug tag and a one-line summary.

#include <QString>

#include <exception>

namespace quorvell {

enum class ErrorKind { other, stateError, formatError, typeError };

// The kind of an exception by its type: JSON type errors and bad casts are
// type errors, JSON parse errors format errors; otherwise a type whose name
// ends in "StateError", "FormatException"/"FormatError" or "TypeError".
ErrorKind errorKindOf(const std::exception& error);
// The unqualified name of the exception's run-time type.
QString errorTypeName(const std::exception& error);

// The first matching rule over the lower-cased text, then the kind:
// "rate_limited", "network", "timeout", "tls", "blocked", "unauthorized",
// "forbidden", "not_found", "state_locked", "bad_format", "db_error",
// "state_error", "bad_format", "type_error", "other".
QString classifyShortReason(const QString& errorText, ErrorKind kind = ErrorKind::other);
QString classifyShortReason(const std::exception& error);

// Lower-case letters and digits of the text, every other run one "-", at
// most 20 characters, no trailing "-"; "unknown" when nothing is left.
QString shortErrorTag(const QString& errorText);
QString shortErrorTag(const std::exception& error);

// The text trimmed with white-space runs folded to one blank, cut at 240
// characters; the type name when the text is blank.
QString summarizeDiagnosticError(const QString& errorText, const QString& typeName);
QString summarizeDiagnosticError(const std::exception& error);

} // namespace quorvell
