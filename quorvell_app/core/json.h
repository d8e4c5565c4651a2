#pragma once

#include "core/json_fwd.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvell {

// Deepest nesting of arrays and objects accepted from outside bytes. Every
// format the program reads stays far below it; a deeper text is refused
// before anything is built, because building, copying and writing a JSON
// value recurse once per level and a few kilobytes of brackets would
// otherwise exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// True when no array or object in the text lies deeper than maxDepth levels.
// Brackets inside strings (escaped quotes respected) do not count. Says
// nothing about the syntax: only the nesting is checked.
bool jsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

// Parses text; std::nullopt on any syntax error and on nesting deeper than
// kMaxJsonDepth (never throws).
std::optional<Json> parseJson(std::string_view text);
std::optional<Json> parseJson(const QByteArray& text);
// Same, but only a JSON object counts.
std::optional<Json> parseJsonObject(std::string_view text);
std::optional<Json> parseJsonObject(const QByteArray& text);

// Same limits for readers whose callers tell a syntax error by its type:
// a syntax error and a text nested too deeply both throw Json::parse_error.
Json parseJsonOrThrow(std::string_view text);
Json parseJsonOrThrow(const QByteArray& text);

// Compact text, UTF-8, no spaces (what goes on the wire).
std::string dumpJson(const Json& j);
QByteArray dumpJsonBytes(const Json& j);

namespace json {

// The value under `key` of an object; nullptr when absent or not an object.
const Json* member(const Json& obj, std::string_view key);

// A JSON number truncated toward zero, the way the wire formats read their
// integers; values beyond the 64-bit range clamp to it. std::nullopt for NaN
// and for anything that is not a number.
std::optional<int64_t> truncatedInt(const Json& value);

// Strict readers: the value must be present and of exactly this JSON type.
std::optional<std::string> strictString(const Json& obj, std::string_view key);
std::optional<int64_t> strictInt(const Json& obj, std::string_view key);
std::optional<bool> strictBool(const Json& obj, std::string_view key);
std::optional<double> strictNumber(const Json& obj, std::string_view key);
const Json* strictObject(const Json& obj, std::string_view key);
const Json* strictArray(const Json& obj, std::string_view key);

// Lenient readers: absent or unusable values give the fallback.
// string: strings as they are, numbers and booleans in their text form.
std::string lenientString(const Json& obj, std::string_view key, std::string fallback = {});
// int: integers; reals with an integral value (and finite) truncated; decimal
// texts ("42", " -7 ") parsed; anything else the fallback.
int64_t lenientInt(const Json& obj, std::string_view key, int64_t fallback = 0);
// bool: booleans; numbers (non-zero true); texts "true"/"1"/"false"/"0".
bool lenientBool(const Json& obj, std::string_view key, bool fallback = false);
double lenientNumber(const Json& obj, std::string_view key, double fallback = 0.0);
// list of texts: only the string elements of an array.
std::vector<std::string> lenientStringList(const Json& obj, std::string_view key);

} // namespace json
} // namespace quorvell
