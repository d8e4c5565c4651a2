#include "transport/resilient_http_client.h"

#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "transport/server_clock.h"
#include "transport/transport_paths.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <coroutine>
#include <cstring>
#include <memory>

namespace quorvell {

#ifndef QUORVELL_HTTP_DNS_FALLBACKS
#define QUORVELL_HTTP_DNS_FALLBACKS ""
#endif

bool trustsDateFrom(const QByteArray& pathKind)
{
    const QByteArray kind = pathKind.trimmed().toLower();
    return kind.isEmpty() || kind == "direct" || kind == "ip";
}

std::map<QString, QString> parseHttpDnsFallbacks(const QString& setting)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\n\\r]+"));
    std::map<QString, QString> out;
    for (const QString& raw : setting.split(separators, Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        const qsizetype eq = entry.indexOf(u'=');
        if (entry.isEmpty() || eq <= 0 || eq == entry.size() - 1) {
            continue;
        }
        const QString host = entry.left(eq).trimmed().toLower();
        const QString address = entry.mid(eq + 1).trimmed();
        QHostAddress parsed;
        if (host.isEmpty() || address.isEmpty() || !parsed.setAddress(address)) {
            continue;
        }
        out[host] = parsed.toString();
    }
    return out;
}

int effectiveConnectionPort(const QUrl& url)
{
    if (url.port() >= 1) {
        return url.port();
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http" || scheme == u"ws") {
        return 80;
    }
    if (scheme == u"https" || scheme == u"wss") {
        return 443;
    }
    return url.port();
}

namespace {

// Waits for a reply's end. QCoro's own wait never resumes when the reply is
// destroyed before it finished (its client closed with the request in
// flight), which left the caller, and whatever awaited it, suspended for
// ever. Here a destroyed reply resumes the caller too, which then finds the
// reply gone. Either way the caller resumes on the event loop's next turn,
// never inside the reply's signal (as QCoro does: code that runs on from
// the wait may start other requests) nor inside the destructor that closed
// the client; and it resumes once, even when the reply finishes and is then
// destroyed before that turn.
class ReplyEnd {
public:
    explicit ReplyEnd(QNetworkReply* reply)
        : _reply(reply)
    {
    }
    bool await_ready() const noexcept { return !_reply || _reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        // The connections' receiver lives with this wait: a caller destroyed
        // while it waits is never resumed.
        _receiver = std::make_unique<QObject>();
        const auto end = [this, waiter] {
            if (_resumed) {
                return;
            }
            _resumed = true;
            waiter.resume();
        };
        QObject::connect(_reply, &QNetworkReply::finished, _receiver.get(), end, Qt::QueuedConnection);
        QObject::connect(_reply, &QObject::destroyed, _receiver.get(), end, Qt::QueuedConnection);
    }
    void await_resume() const noexcept { }

private:
    QPointer<QNetworkReply> _reply;
    std::unique_ptr<QObject> _receiver;
    bool _resumed = false;
};

// A failure after which a listed host's fixed address is tried: its name
// did not resolve, or its connection was refused, timed out or found no
// route.
bool shouldTryFixedAddress(const QNetworkReply& reply)
{
    switch (reply.error()) {
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return true;
    default:
        break;
    }
    const QString text = reply.errorString().toLower();
    for (const char* needle : {"connection timed out", "no route to host", "network is unreachable",
             "connection refused", "host not found", "name or service not known"}) {
        if (text.contains(QLatin1String(needle))) {
            return true;
        }
    }
    return false;
}

// The request sent to a listed host's fixed address: the host's own name
// (and port when not the scheme's) stays in "host".
HttpRequest atFixedAddress(HttpRequest request, const QString& address)
{
    const QString host = request.url.host().toLower();
    const int port = effectiveConnectionPort(request.url);
    const QString scheme = request.url.scheme().toLower();
    const bool defaultPort = (scheme == u"http" && port == 80) || (scheme == u"https" && port == 443);
    QString hostHeader = QString::fromLatin1(QUrl::toAce(host));
    if (!defaultPort) {
        hostHeader += u':' + QString::number(port);
    }
    request.url.setHost(address);
    setHeader(request.headers, "host", hostHeader.toLatin1());
    return request;
}

HttpTimeoutError noConnectionError(const HttpRequest& request, int64_t limitMs)
{
    return HttpTimeoutError(QStringLiteral("%1 %2: no connection within %3 ms")
                                .arg(QString::fromLatin1(request.method), request.url.path())
                                .arg(limitMs)
                                .toStdString());
}

// Aborts a reply on the event loop's next turn: never from inside one of
// its own signals.
void abortSoon(const QPointer<QNetworkReply>& reply)
{
    if (!reply) {
        return;
    }
    QPointer<QNetworkReply> target = reply;
    QTimer::singleShot(0, target, [target] {
        if (target && !target->isFinished() && target->error() == QNetworkReply::NoError) {
            target->abort();
        }
    });
}

// The length an answer's head announces for its body, when it announces one
// that the bytes must match (not for a coded body, a HEAD request or a
// status that has no body).
std::optional<int64_t> announcedLength(const HttpResponse& head, const QByteArray& method)
{
    bool known = false;
    const int64_t announced = head.header("content-length").trimmed().toLongLong(&known);
    const QByteArray coding = head.header("content-encoding").trimmed().toLower();
    if (!known || announced < 0 || !(coding.isEmpty() || coding == "identity") || method == "HEAD" || head.status == 204
        || head.status == 304) {
        return std::nullopt;
    }
    return announced;
}

// Why an answer whose head arrived did not arrive whole; empty when it did.
// A chunked body cut before its last chunk fails where Qt reports the
// close (as it does when the close comes with the data); when the close
// comes alone between two chunks, Qt's HTTP/1 client may end the reply as
// complete, and its public interface does not tell whether the last chunk
// came.
QString cutOffBody(const QNetworkReply& reply, const HttpResponse& head, int64_t received, const QByteArray& method)
{
    const QNetworkReply::NetworkError error = reply.error();
    if ((error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        || (error > QNetworkReply::UnknownContentError && error < QNetworkReply::InternalServerError)) {
        return reply.errorString();
    }
    // Qt ends a reply whose connection closed in the middle of the body as
    // if it were complete: hold the body against its announced length.
    const std::optional<int64_t> announced = announcedLength(head, method);
    if (announced && received != *announced) {
        return QStringLiteral("the body ended after %1 of %2 bytes").arg(received).arg(*announced);
    }
    return {};
}

HttpBodyTooLargeError bodyTooLarge(const QString& what, int64_t limit)
{
    return HttpBodyTooLargeError(
        QStringLiteral("%1: the answer is larger than %2 bytes").arg(what).arg(limit).toStdString());
}

} // namespace

// What an attempt at a listed host tells the caller besides its answer.
struct ResilientHttpClient::Attempt {
    bool requestSent = false;
    bool connectStalled = false;
    bool tryFixedAddress = false;
    bool bodyTaken = false; // a streamed upload body was read from
};

ResilientHttpClient::ResilientHttpClient(RuntimeContext& ctx, QString buildNumber)
    : _ctx(ctx)
    , _clock(ServerClock::instance(ctx))
    , _buildNumber(std::move(buildNumber))
    , _nam(std::make_unique<QNetworkAccessManager>())
    , _dnsFallbacks(parseHttpDnsFallbacks(QStringLiteral(QUORVELL_HTTP_DNS_FALLBACKS)))
{
    _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _nam->setAutoDeleteReplies(false);
}

ResilientHttpClient::~ResilientHttpClient() = default;

void ResilientHttpClient::close()
{
    _nam->clearConnectionCache();
}

void ResilientHttpClient::abortAll()
{
    // The manager owns its replies until they have been read.
    for (QNetworkReply* reply : _nam->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly)) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

QNetworkRequest ResilientHttpClient::_prepare(HttpRequest& request) const
{
    request.followRedirects = false;
    if (!_buildNumber.isEmpty() && !hasHeader(request.headers, "x-quorvell-client-build")) {
        request.headers.append({"x-quorvell-client-build", _buildNumber.toUtf8()});
    }
    if (const auto paths = transportPaths(); paths && paths->handles(request.url)) {
        for (const auto& [name, value] : paths->headersFor(request.url)) {
            setHeader(request.headers, name, value);
        }
        request.url = paths->rewrite(request.url);
    }
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto& [name, value] : request.headers) {
        req.setRawHeader(name, value);
    }
    return req;
}

HttpResponse ResilientHttpClient::_head(QNetworkReply& reply)
{
    HttpResponse response;
    response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& [name, value] : reply.rawHeaderPairs()) {
        response.headers.append({name.toLower(), value});
    }
    const QByteArray date = response.header("date").trimmed();
    if (!date.isEmpty() && trustsDateFrom(response.header("x-quorvell-path"))) {
        response.clockChanged = _clock.observeServerDate(QString::fromLatin1(date));
    }
    return response;
}

std::shared_ptr<const TransportPaths> ResilientHttpClient::transportPaths() const
{
    return _paths ? _paths : _ctx.slot<ActiveTransportPaths>().current();
}

std::optional<QString> ResilientHttpClient::_fixedAddressFor(const QUrl& url) const
{
    if (const auto paths = transportPaths(); paths && paths->handles(url)) {
        return std::nullopt;
    }
    const auto listed = _dnsFallbacks.find(url.host().toLower());
    if (listed == _dnsFallbacks.end()) {
        return std::nullopt;
    }
    return listed->second;
}

uint64_t ResilientHttpClient::_watchConnection(
    QNetworkReply* reply, int64_t limitMs, const std::shared_ptr<Attempt>& attempt)
{
    // Any sign of the server counts as a connection that started.
    const auto started = [attempt] { attempt->requestSent = true; };
    QObject::connect(reply, &QNetworkReply::requestSent, reply, started);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, started);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, started);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [attempt](qint64 sent, qint64) {
        if (sent > 0) {
            attempt->requestSent = true;
        }
    });
    return _ctx.scheduler().singleShot(limitMs, [target = QPointer<QNetworkReply>(reply), attempt] {
        if (!attempt->requestSent && !attempt->bodyTaken && target && !target->isFinished()) {
            attempt->connectStalled = true;
            target->abort();
        }
    });
}

QCoro::Task<HttpResponse> ResilientHttpClient::send(HttpRequest request)
{
    const std::optional<QString> address = _fixedAddressFor(request.url);
    if (!address) {
        co_return co_await _sendOnce(std::move(request), 0, QString(), nullptr);
    }
    // A listed host: its own name first, with a head start; when the name
    // does not resolve or the connection stalls, the fixed address, with the
    // host's name in "host" and as the name its certificate must carry.
    auto attempt = std::make_shared<Attempt>();
    try {
        co_return co_await _sendOnce(request, kFallbackHeadStartMs, QString(), attempt);
    } catch (const HttpTransportError&) {
        if (!attempt->tryFixedAddress) {
            throw;
        }
    }
    const QString host = request.url.host().toLower();
    co_return co_await _sendOnce(atFixedAddress(std::move(request), *address), kFallbackConnectLimitMs, host, nullptr);
}

QCoro::Task<HttpResponse> ResilientHttpClient::_sendOnce(
    HttpRequest request, int64_t connectLimitMs, QString tlsName, std::shared_ptr<Attempt> attempt)
{
    QNetworkRequest req = _prepare(request);
    if (!tlsName.isEmpty()) {
        req.setPeerVerifyName(tlsName);
    }
    const QString what = QString::fromLatin1(request.method) + u' ' + request.url.path();
    // The manager owns its replies; this one goes once it has been read.
    QPointer<QNetworkReply> reply = _nam->sendCustomRequest(req, request.method, request.body);
    if (!attempt) {
        attempt = std::make_shared<Attempt>();
    }
    Scheduler::TimerId connectTimer = 0;
    if (connectLimitMs > 0) {
        connectTimer = _watchConnection(reply.data(), connectLimitMs, attempt);
    }
    // The body is taken as it arrives, so that the cap holds while it comes
    // rather than once it is all in memory. Shared with the reply's signals,
    // which may outlive this frame.
    struct Intake {
        QByteArray body;
        bool tooLarge = false;
    };
    auto intake = std::make_shared<Intake>();
    const int64_t cap = _maxBodyBytes;
    QObject::connect(
        reply.data(), &QNetworkReply::metaDataChanged, reply.data(), [reply, intake, cap, method = request.method] {
            if (!reply || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                return;
            }
            HttpResponse head;
            head.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            head.headers.append({"content-length", reply->rawHeader("content-length")});
            head.headers.append({"content-encoding", reply->rawHeader("content-encoding")});
            if (const auto announced = announcedLength(head, method); announced && *announced > cap) {
                intake->tooLarge = true;
                abortSoon(reply);
            }
        });
    QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(), [reply, intake, cap] {
        if (!reply || intake->tooLarge) {
            return;
        }
        intake->body += reply->readAll();
        if (intake->body.size() > cap) {
            intake->tooLarge = true;
            intake->body.clear();
            abortSoon(reply);
        }
    });
    // Shared with the timer, which may fire after this frame has gone.
    auto timedOut = std::make_shared<bool>(false);
    Scheduler::TimerId timer = 0;
    Scheduler& scheduler = _ctx.scheduler();
    if (request.timeoutMs > 0) {
        timer = scheduler.singleShot(request.timeoutMs, [reply, timedOut] {
            *timedOut = true;
            if (reply) {
                reply->abort();
            }
        });
    }
    co_await ReplyEnd(reply.data());
    if (!reply) {
        // The client was closed during the request, and its runtime may have
        // gone since: the scheduler is not touched (the timers left find no
        // reply when they fire).
        throw HttpTransportError("the HTTP client was closed during the request");
    }
    if (timer != 0 && !*timedOut) {
        scheduler.cancel(timer);
    }
    if (connectTimer != 0 && !attempt->connectStalled) {
        scheduler.cancel(connectTimer);
    }
    reply->disconnect();
    reply->deleteLater();
    if (attempt->connectStalled && !*timedOut) {
        attempt->tryFixedAddress = true;
        throw noConnectionError(request, connectLimitMs);
    }
    if (*timedOut) {
        throw HttpTimeoutError(
            QStringLiteral("%1: no answer within %2 ms").arg(what).arg(request.timeoutMs).toStdString());
    }
    if (!intake->tooLarge && reply->isOpen()) {
        intake->body += reply->readAll(); // what arrived with the end
        intake->tooLarge = intake->body.size() > cap;
    }
    if (intake->tooLarge) {
        throw bodyTooLarge(what, cap);
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        attempt->tryFixedAddress = shouldTryFixedAddress(*reply);
        throw HttpTransportError(QStringLiteral("%1: %2").arg(what, reply->errorString()).toStdString());
    }
    HttpResponse response = _head(*reply);
    if (const QString cut = cutOffBody(*reply, response, intake->body.size(), request.method); !cut.isEmpty()) {
        throw HttpTransportError(QStringLiteral("%1: %2").arg(what, cut).toStdString());
    }
    response.body = std::move(intake->body);
    co_return response;
}

namespace {

// An upload body that asks its source for one piece at a time. Qt reads it
// on the thread that sent the request; a failure of the source is kept for
// the sender, which aborts the reply.
class PieceDevice final : public QIODevice {
public:
    PieceDevice(HttpBodyStream source, std::function<void(std::exception_ptr)> onFailure)
        : _source(std::move(source))
        , _onFailure(std::move(onFailure))
    {
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return (_piece.size() - _pos) + QIODevice::bytesAvailable() + (_failed || _served >= _source.length ? 0 : 1);
    }
    bool atEnd() const override { return _failed || (_pos >= _piece.size() && _served >= _source.length); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (_failed) {
            return -1;
        }
        if (_pos >= _piece.size()) {
            if (_served >= _source.length) {
                return -1;
            }
            try {
                const int64_t want = std::min(ResilientHttpClient::kPieceBytes, _source.length - _served);
                _piece = _source.read(want);
                if (_piece.isEmpty()) {
                    throw HttpTransportError("the upload body ended before its announced length");
                }
                if (_piece.size() > want) {
                    _piece.truncate(want);
                }
            } catch (...) {
                _failed = true;
                _piece.clear();
                _onFailure(std::current_exception());
                return -1;
            }
            _pos = 0;
            _served += _piece.size();
        }
        const qint64 n = std::min<qint64>(maxSize, _piece.size() - _pos);
        std::memcpy(data, _piece.constData() + _pos, static_cast<size_t>(n));
        _pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    HttpBodyStream _source;
    std::function<void(std::exception_ptr)> _onFailure;
    QByteArray _piece;
    qsizetype _pos = 0;
    int64_t _served = 0;
    bool _failed = false;
};

} // namespace

// What the signal handlers of one streamed exchange share with it. It
// outlives the exchange when a late signal still holds it.
class ResilientHttpClient::StreamState {
public:
    std::exception_ptr error;
    std::optional<HttpResponse> head;
    bool streaming = false;
    QByteArray collected;
    int64_t received = 0; // body bytes taken so far
    Scheduler::TimerId headTimer = 0;
    Scheduler::TimerId bodyTimer = 0;
    Scheduler::TimerId stallTimer = 0;
    QPointer<QNetworkReply> reply;

    void fail(std::exception_ptr e)
    {
        if (!error) {
            error = std::move(e);
        }
        abortSoon(reply);
    }
};

QCoro::Task<HttpResponse> ResilientHttpClient::stream(HttpRequest request, HttpStreamOptions options)
{
    std::optional<HttpBodyStream> body = std::move(options.body);
    options.body.reset();
    const std::optional<QString> address = _fixedAddressFor(request.url);
    if (!address) {
        co_return co_await _streamOnce(std::move(request), options, std::move(body), 0, QString(), nullptr);
    }
    // A listed host, as in send(). The fixed address is tried only while
    // nothing of the exchange has passed: no piece of a streamed upload body
    // was read from its source (which cannot be wound back) and no answer
    // arrived. An untouched source is handed on to the second attempt.
    auto attempt = std::make_shared<Attempt>();
    std::shared_ptr<HttpBodyStream> source;
    std::optional<HttpBodyStream> watched;
    if (body) {
        source = std::make_shared<HttpBodyStream>(std::move(*body));
        watched = HttpBodyStream{source->length, [source, attempt](int64_t maxBytes) {
                                     attempt->bodyTaken = true;
                                     return source->read(maxBytes);
                                 }};
    }
    try {
        co_return co_await _streamOnce(request, options, std::move(watched), kFallbackHeadStartMs, QString(), attempt);
    } catch (const HttpTransportError&) {
        if (!attempt->tryFixedAddress || attempt->bodyTaken) {
            throw;
        }
    }
    std::optional<HttpBodyStream> again;
    if (source) {
        again = HttpBodyStream{source->length, [source](int64_t maxBytes) { return source->read(maxBytes); }};
    }
    const QString host = request.url.host().toLower();
    co_return co_await _streamOnce(atFixedAddress(std::move(request), *address), options, std::move(again),
        kFallbackConnectLimitMs, host, nullptr);
}

QCoro::Task<HttpResponse> ResilientHttpClient::_streamOnce(HttpRequest request, const HttpStreamOptions& options,
    std::optional<HttpBodyStream> body, int64_t connectLimitMs, QString tlsName, std::shared_ptr<Attempt> attempt)
{
    QNetworkRequest req = _prepare(request);
    if (!tlsName.isEmpty()) {
        req.setPeerVerifyName(tlsName);
    }
    auto state = std::make_shared<StreamState>();
    Scheduler& scheduler = _ctx.scheduler();
    const QString what = QString::fromLatin1(request.method) + u' ' + request.url.path();

    QPointer<QNetworkReply> reply;
    std::unique_ptr<PieceDevice> device;
    if (body) {
        req.setHeader(QNetworkRequest::ContentLengthHeader, QVariant::fromValue<qint64>(body->length));
        req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto weak = std::weak_ptr<StreamState>(state);
        device = std::make_unique<PieceDevice>(std::move(*body), [weak](std::exception_ptr e) {
            if (auto st = weak.lock()) {
                st->fail(std::move(e));
            }
        });
        device->open(QIODevice::ReadOnly);
        reply = _nam->sendCustomRequest(req, request.method, device.get());
        // The reply may read its body until it is gone: it owns the device.
        device->setParent(reply.data());
        device.release();
    } else {
        reply = _nam->sendCustomRequest(req, request.method, request.body);
    }
    state->reply = reply;
    reply->setReadBufferSize(4 * kPieceBytes);
    if (!attempt) {
        attempt = std::make_shared<Attempt>();
    }
    Scheduler::TimerId connectTimer = 0;
    if (connectLimitMs > 0) {
        connectTimer = _watchConnection(reply.data(), connectLimitMs, attempt);
    }

    const auto timeoutAfter = [state, &scheduler](int64_t ms, QString message) {
        return scheduler.singleShot(
            ms, [state, message] { state->fail(std::make_exception_ptr(HttpTimeoutError(message.toStdString()))); });
    };
    const auto armStall = [state, &options, timeoutAfter, &scheduler] {
        if (options.stallTimeoutMs > 0) {
            if (state->stallTimer != 0) {
                scheduler.cancel(state->stallTimer);
            }
            state->stallTimer = timeoutAfter(options.stallTimeoutMs,
                QStringLiteral("%1 (%2 ms)").arg(options.stallMessage).arg(options.stallTimeoutMs));
        }
    };
    if (options.headTimeoutMs > 0) {
        state->headTimer = timeoutAfter(
            options.headTimeoutMs, QStringLiteral("%1: no answer within %2 ms").arg(what).arg(options.headTimeoutMs));
    }

    const int64_t cap = _maxBodyBytes;
    const auto takeHead
        = [this, state, reply, &options, &scheduler, timeoutAfter, armStall, what, cap, method = request.method] {
              if (state->head || !reply || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                  return;
              }
              state->head = _head(*reply);
              if (state->headTimer != 0) {
                  scheduler.cancel(state->headTimer);
                  state->headTimer = 0;
              }
              if (options.bodyTimeoutMs > 0) {
                  state->bodyTimer = timeoutAfter(options.bodyTimeoutMs,
                      QStringLiteral("%1: body not complete within %2 ms").arg(what).arg(options.bodyTimeoutMs));
              }
              armStall();
              if (options.onHead) {
                  try {
                      state->streaming = options.onHead(*state->head) && options.onPiece;
                  } catch (...) {
                      state->fail(std::current_exception());
                  }
              }
              if (const auto announced = announcedLength(*state->head, method);
                  !state->streaming && announced && *announced > cap) {
                  state->fail(std::make_exception_ptr(bodyTooLarge(what, cap)));
              }
          };
    const auto takeBody = [state, reply, &options, takeHead, armStall, what, cap] {
        if (!reply) {
            return;
        }
        takeHead();
        if (!state->head) {
            return;
        }
        while (!state->error && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(kPieceBytes);
            if (piece.isEmpty()) {
                break;
            }
            state->received += piece.size();
            if (!state->streaming) {
                state->collected.append(piece);
                if (state->collected.size() > cap) {
                    state->collected.clear();
                    state->fail(std::make_exception_ptr(bodyTooLarge(what, cap)));
                }
                continue;
            }
            try {
                options.onPiece(piece);
            } catch (...) {
                state->fail(std::current_exception());
            }
        }
        if (!state->error) {
            armStall();
        }
    };
    QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(), takeHead);
    QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(), takeBody);

    co_await ReplyEnd(reply.data());
    if (!reply) {
        // Closed during the request, as in _sendOnce: the timers left only
        // touch the shared state.
        throw HttpTransportError("the HTTP client was closed during the request");
    }
    if (connectTimer != 0 && !attempt->connectStalled) {
        scheduler.cancel(connectTimer);
    }
    for (Scheduler::TimerId* t : {&state->headTimer, &state->bodyTimer, &state->stallTimer}) {
        if (*t != 0) {
            scheduler.cancel(*t);
            *t = 0;
        }
    }
    reply->disconnect();
    reply->deleteLater();
    if (!state->error) {
        takeBody(); // what arrived with the end
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if (!state->head && attempt->connectStalled) {
        attempt->tryFixedAddress = !attempt->bodyTaken;
        throw noConnectionError(request, connectLimitMs);
    }
    if (!state->head) {
        attempt->tryFixedAddress = !attempt->bodyTaken && shouldTryFixedAddress(*reply);
        throw HttpTransportError(QStringLiteral("%1: %2").arg(what, reply->errorString()).toStdString());
    }
    if (const QString cut = cutOffBody(*reply, *state->head, state->received, request.method); !cut.isEmpty()) {
        // The head came, the body did not arrive whole.
        throw HttpTransportError(QStringLiteral("%1: %2").arg(what, cut).toStdString());
    }
    HttpResponse response = std::move(*state->head);
    response.body = std::move(state->collected);
    co_return response;
}

} // namespace quorvell
