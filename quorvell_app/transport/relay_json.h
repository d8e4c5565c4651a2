#pragma once

// The relay's typed HTTP failure and the lenient readers every relay result
// record is built with. Reading never guesses: a text key that holds another
// JSON type, or a required object that is missing, fails the whole record.

#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

// A relay request that failed: "<operation> failed[ HTTP <status>]: <message>".
class RelayHttpException : public std::runtime_error {
public:
    RelayHttpException(QString operation, QString message, std::optional<int> status = std::nullopt,
        std::optional<QString> body = std::nullopt);

    const QString& operation() const { return _operation; }
    const QString& message() const { return _message; }
    const std::optional<int>& status() const { return _status; }
    const std::optional<QString>& body() const { return _body; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    QString _operation;
    QString _message;
    std::optional<int> _status;
    std::optional<QString> _body;
};

// A relay operation that reports its failure as one sentence with a fixed
// prefix ("Relay blocks list failed: ...").
class RelayStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    QString text() const { return QString::fromUtf8(what()); }
};

// A relay answer whose shape a result record cannot take.
class RelayJsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member of an object; nullptr when absent (or when obj is no object).
const Json* relayMember(const Json& obj, const char* key);

// Absent or null: ""; a text: trimmed; any other type throws RelayJsonTypeError.
QString _jsonString(const Json* value);
// A boolean as itself, a number other than 0 as true, anything else false.
bool _jsonBool(const Json* value);
// Null or absent: empty; a list: each element through _jsonString (a
// non-text element throws), empties dropped; any other type throws.
QStringList _jsonStringList(const Json* value);
// An integer as itself, another number truncated toward zero, else none.
std::optional<int64_t> _parseNullableInt(const Json* value);

// _jsonString that gives none for an empty result.
std::optional<QString> relayOptionalText(const Json* value);
// Present (null included): _jsonBool; missing: the fallback.
bool relayFlag(const Json& obj, const char* key, bool missing);
// _parseNullableInt with 0 for none.
int64_t relayInt(const Json* value);
// The text elements of a list, trimmed, empties dropped (others skipped).
QStringList relayTextList(const Json* value);
// The object elements of a list (missing or not a list: none).
std::vector<const Json*> relayObjectList(const Json* value);
// The object under key; throws RelayJsonTypeError when it is missing or no object.
const Json& relayRequiredObject(const Json& obj, const char* key);
// The object under key, or nullptr when it is missing or no object.
const Json* relayOptionalObject(const Json& obj, const char* key);

} // namespace quorvell
