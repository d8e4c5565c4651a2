#include "transport/relay_json.h"

#include "core/json.h"
#include "core/text.h"

namespace quorvell {

namespace {

std::string exceptionText(const QString& operation, const QString& message, const std::optional<int>& status)
{
    QString text = operation + QStringLiteral(" failed");
    if (status) {
        text += QStringLiteral(" HTTP ") + QString::number(*status);
    }
    return toStd(text + QStringLiteral(": ") + message);
}

} // namespace

RelayHttpException::RelayHttpException(
    QString operation, QString message, std::optional<int> status, std::optional<QString> body)
    : std::runtime_error(exceptionText(operation, message, status))
    , _operation(std::move(operation))
    , _message(std::move(message))
    , _status(status)
    , _body(std::move(body))
{
}

const Json* relayMember(const Json& obj, const char* key)
{
    return json::member(obj, key);
}

QString _jsonString(const Json* value)
{
    if (value == nullptr || value->is_null()) {
        return {};
    }
    if (!value->is_string()) {
        throw RelayJsonTypeError(std::string("expected a text, got ") + value->type_name());
    }
    return toQString(value->get_ref<const std::string&>()).trimmed();
}

bool _jsonBool(const Json* value)
{
    if (value == nullptr) {
        return false;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        return value->get<double>() != 0.0;
    }
    return false;
}

QStringList _jsonStringList(const Json* value)
{
    if (value == nullptr || value->is_null()) {
        return {};
    }
    if (!value->is_array()) {
        throw RelayJsonTypeError(std::string("expected a list of texts, got ") + value->type_name());
    }
    QStringList out;
    for (const Json& item : *value) {
        if (!item.is_string()) {
            throw RelayJsonTypeError(std::string("expected a text in the list, got ") + item.type_name());
        }
        const QString t = _jsonString(&item);
        if (!t.isEmpty()) {
            out.append(t);
        }
    }
    return out;
}

std::optional<int64_t> _parseNullableInt(const Json* value)
{
    return value == nullptr ? std::nullopt : json::truncatedInt(*value);
}

std::optional<QString> relayOptionalText(const Json* value)
{
    QString t = _jsonString(value);
    return t.isEmpty() ? std::nullopt : std::optional<QString>(std::move(t));
}

bool relayFlag(const Json& obj, const char* key, bool missing)
{
    const Json* v = relayMember(obj, key);
    return v == nullptr ? missing : _jsonBool(v);
}

int64_t relayInt(const Json* value)
{
    return _parseNullableInt(value).value_or(0);
}

QStringList relayTextList(const Json* value)
{
    QStringList out;
    if (value == nullptr || !value->is_array()) {
        return out;
    }
    for (const Json& item : *value) {
        if (item.is_string()) {
            const QString t = toQString(item.get_ref<const std::string&>()).trimmed();
            if (!t.isEmpty()) {
                out.append(t);
            }
        }
    }
    return out;
}

std::vector<const Json*> relayObjectList(const Json* value)
{
    std::vector<const Json*> out;
    if (value == nullptr || !value->is_array()) {
        return out;
    }
    for (const Json& item : *value) {
        if (item.is_object()) {
            out.push_back(&item);
        }
    }
    return out;
}

const Json& relayRequiredObject(const Json& obj, const char* key)
{
    const Json* v = relayMember(obj, key);
    if (v == nullptr || !v->is_object()) {
        throw RelayJsonTypeError(std::string("missing object \"") + key + "\"");
    }
    return *v;
}

const Json* relayOptionalObject(const Json& obj, const char* key)
{
    const Json* v = relayMember(obj, key);
    return v != nullptr && v->is_object() ? v : nullptr;
}

} // namespace quorvell
