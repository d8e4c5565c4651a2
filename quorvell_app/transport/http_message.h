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
    // Time limit of the whole exchange on the runtime's scheduler; 0: none.
    int64_t timeoutMs = 0;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    // The answer's date moved the server clock.
    bool clockChanged = false;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    // The charset "content-type" names, or what the type implies: UTF-8 for
    // JSON, else ISO-8859-1.
    QByteArray charset() const;
    // The body as text in that charset (an unknown one reads as Latin-1).
    QString text() const;
};

} // namespace quorvell

namespace quorvell {

// An identifier as one URL path segment: every byte outside the unreserved
// set is percent-encoded, "/" included, so an id can never change the
// route. Throws std::invalid_argument for an empty id, "." or ".." (which a
// URL resolves as a step in the path) or one holding a control character.
QString urlPathSegment(const QString& id);

} // namespace quorvell
