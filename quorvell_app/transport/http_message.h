#pragma once

// One HTTP request and its answer, as the server clients see them.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <cstdint>

namespace quorvell {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Value of the first header named `name` (case-insensitive), empty when absent.
QByteArray headerValue(const HttpHeaders& headers, QByteArrayView name);
bool hasHeader(const HttpHeaders& headers, QByteArrayView name);
// Replaces every header of that name with one of this value.
void setHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value);

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Never honoured by the hardened client: redirects reach the caller.
    bool followRedirects = false;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
};

} // namespace quorvell

namespace quorvell {

// An identifier as one URL path segment: every byte outside the unreserved
// set is percent-encoded, "/" included, so an id can never change the
// route. Throws std::invalid_argument for an empty id or one holding a
// control character.
QString urlPathSegment(const QString& id);

} // namespace quorvell
