#include "transport/http_message.h"

#include <QStringDecoder>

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

QByteArray HttpResponse::charset() const
{
    const QByteArray type = header("content-type").toLower();
    for (const QByteArray& part : type.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.startsWith("charset=")) {
            QByteArray charset = p.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
                charset = charset.mid(1, charset.size() - 2);
            }
            if (!charset.isEmpty()) {
                return charset;
            }
        }
    }
    const QByteArray mime = type.split(';').first().trimmed();
    return mime == "application/json" ? QByteArray("utf-8") : QByteArray("iso-8859-1");
}

QString HttpResponse::text() const
{
    QStringDecoder decoder(charset().constData());
    if (!decoder.isValid()) {
        return QString::fromLatin1(body);
    }
    return decoder.decode(body);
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
    if (id == u"." || id == u"..") {
        throw std::invalid_argument("dot identifier in a URL path");
    }
    for (QChar c : id) {
        if (c.category() == QChar::Other_Control) {
            throw std::invalid_argument("identifier with a control character in a URL path");
        }
    }
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace quorvell
