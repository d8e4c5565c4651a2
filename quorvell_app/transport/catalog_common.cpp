#include "transport/catalog_common.h"

#include "core/json.h"
#include "transport/relay_json.h"

#include <stdexcept>

namespace quorvell {

QUrl _normalizeBaseUrl(const QString& baseUrl)
{
    QString text = baseUrl.trimmed();
    if (text.isEmpty()) {
        throw std::invalid_argument("baseUrl: must not be empty");
    }
    if (!text.endsWith(u'/')) {
        text += u'/';
    }
    return QUrl(text);
}

QString catalogBodyText(const HttpResponse& response)
{
    const QByteArray type = response.header("content-type").toLower();
    return type.contains("charset=") ? response.text() : QString::fromLatin1(response.body);
}

QStringList catalogTextList(const Json* value)
{
    QStringList out;
    if (!value || !value->is_array()) {
        return out;
    }
    for (const Json& item : *value) {
        const QString text = _jsonString(&item);
        if (!text.isEmpty()) {
            out.append(text);
        }
    }
    return out;
}

} // namespace quorvell
