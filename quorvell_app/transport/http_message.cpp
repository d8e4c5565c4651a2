#include "transport/http_message.h"

namespace quorvell {

QByteArray headerValue(const HttpHeaders& headers, QByteArrayView name)
{
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0) {
            return v;
        }
    }
    return {};
}

bool hasHeader(const HttpHeaders& headers, QByteArrayView name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

void setHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value)
{
    headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
}

} // namespace quorvell

#include <stdexcept>

namespace quorvell {

QString urlPathSegment(const QString& id)
{
    if (id.isEmpty()) {
        throw std::invalid_argument("empty identifier in a URL path");
    }
    for (QChar c : id) {
        if (c.category() == QChar::Other_Control) {
            throw std::invalid_argument("identifier with a control character in a URL path");
        }
    }
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace quorvell
