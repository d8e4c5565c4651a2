#include "transport/resilient_http_client.h"

#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "transport/server_clock.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace quorvell {

bool trustsDateFrom(const QByteArray& pathKind)
{
    const QByteArray kind = pathKind.trimmed().toLower();
    return kind.isEmpty() || kind == "direct" || kind == "ip";
}

ResilientHttpClient::ResilientHttpClient(RuntimeContext& ctx, QString buildNumber)
    : _ctx(ctx)
    , _clock(ServerClock::instance(ctx))
    , _buildNumber(std::move(buildNumber))
    , _nam(std::make_unique<QNetworkAccessManager>())
{
    _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _nam->setAutoDeleteReplies(false);
}

ResilientHttpClient::~ResilientHttpClient() = default;

void ResilientHttpClient::close()
{
    _nam->clearConnectionCache();
}

QCoro::Task<HttpResponse> ResilientHttpClient::send(HttpRequest request)
{
    request.followRedirects = false;
    if (!_buildNumber.isEmpty() && !hasHeader(request.headers, "x-quorvell-client-build")) {
        request.headers.append({"x-quorvell-client-build", _buildNumber.toUtf8()});
    }
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto& [name, value] : request.headers) {
        req.setRawHeader(name, value);
    }
    // The manager owns its replies; this one goes once it has been read.
    QPointer<QNetworkReply> reply = _nam->sendCustomRequest(req, request.method, request.body);
    bool timedOut = false;
    Scheduler::TimerId timer = 0;
    if (request.timeoutMs > 0) {
        timer = _ctx.scheduler().singleShot(request.timeoutMs, [reply, &timedOut] {
            timedOut = true;
            if (reply) {
                reply->abort();
            }
        });
    }
    if (!reply->isFinished()) {
        co_await qCoro(reply.data()).waitForFinished();
    }
    if (timer != 0 && !timedOut) {
        _ctx.scheduler().cancel(timer);
    }
    if (!reply) {
        throw HttpTransportError("the HTTP client was closed during the request");
    }
    reply->deleteLater();
    if (timedOut) {
        throw HttpTimeoutError(QStringLiteral("%1 %2: no answer within %3 ms")
                                   .arg(QString::fromLatin1(request.method), request.url.path())
                                   .arg(request.timeoutMs)
                                   .toStdString());
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw HttpTransportError(QStringLiteral("%1 %2: %3")
                                     .arg(QString::fromLatin1(request.method), request.url.path(), reply->errorString())
                                     .toStdString());
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        response.headers.append({name.toLower(), value});
    }
    response.body = reply->readAll();

    const QByteArray date = response.header("date").trimmed();
    if (!date.isEmpty() && trustsDateFrom(response.header("x-quorvell-path"))) {
        response.clockChanged = _clock.observeServerDate(QString::fromLatin1(date));
    }
    co_return response;
}

} // namespace quorvell
