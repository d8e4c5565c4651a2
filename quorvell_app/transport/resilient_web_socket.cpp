#include "transport/resilient_web_socket.h"

#include "core/lifetime.h"
#include "core/scheduler.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace quorvell {

// Kept alive by the object and by a running open() or close(), which may
// resume after both the object and the runtime's scheduler are gone (an
// aborted attempt whose socket settles on a later turn of the event loop):
// the scheduler is reached only while its lifetime token holds.
struct ResilientWebSocket::State {
    Scheduler* scheduler = nullptr;
    LifetimeToken schedulerAlive;
    std::unique_ptr<QWebSocket> socket;
    Scheduler::TimerId pingTimer = 0;
    bool pongOwed = false;
    bool opened = false;
    bool doneTold = false;
    bool closeAsked = false; // this side started the close handshake
    bool abortedHere = false; // this side dropped the connection, no close frame
    bool peerCloseFrame = false; // the peer's close frame came first
    ResilientWebSocket* owner = nullptr;

    void cancelTimer(Scheduler::TimerId& id)
    {
        if (id != 0 && schedulerAlive) {
            scheduler->cancel(id);
        }
        id = 0;
    }

    // Drops the connection without a close frame (Qt still announces a close).
    void abortSocket()
    {
        abortedHere = true;
        socket->abort();
    }

    void stopPing()
    {
        cancelTimer(pingTimer);
        pongOwed = false;
    }
};

namespace {

// What a time-out timer and the coroutine that set it share: the timer may
// fire after the coroutine's frame is gone, the frame may resume after the
// scheduler is gone.
struct TimeoutFlag {
    bool fired = false;
};

} // namespace

ResilientWebSocket::ResilientWebSocket(Scheduler& scheduler)
    : _state(std::make_shared<State>())
{
    _state->scheduler = &scheduler;
    _state->schedulerAlive = scheduler.lifetime();
    _state->owner = this;
    _state->socket = std::make_unique<QWebSocket>();
    QWebSocket* ws = _state->socket.get();
    std::weak_ptr<State> weak = _state;
    QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [weak](const QString& text) {
        if (auto st = weak.lock(); st && st->owner && st->owner->onText) {
            st->owner->onText(text);
        }
    });
    QObject::connect(ws, &QWebSocket::pong, ws, [weak](quint64, const QByteArray&) {
        if (auto st = weak.lock()) {
            st->pongOwed = false;
        }
    });
    // Qt announces every close handshake here, whichever side began it; one
    // this side did not ask for carries the peer's close frame.
    QObject::connect(ws, &QWebSocket::aboutToClose, ws, [weak] {
        if (auto st = weak.lock(); st && !st->closeAsked && !st->abortedHere) {
            st->peerCloseFrame = true;
        }
    });
    QObject::connect(ws, &QWebSocket::disconnected, ws, [weak] {
        auto st = weak.lock();
        if (!st) {
            return;
        }
        st->stopPing();
        if (st->opened && !st->doneTold) {
            st->doneTold = true;
            if (st->owner && st->owner->onDone) {
                st->owner->onDone();
            }
        }
    });
}

ResilientWebSocket::~ResilientWebSocket()
{
    _state->stopPing();
    _state->owner = nullptr;
    _state->socket->disconnect();
    _state->socket->abort();
}

QCoro::Task<void> ResilientWebSocket::open(QUrl url, Options options)
{
    std::shared_ptr<State> st = _state;
    QWebSocket* ws = st->socket.get();
    QNetworkRequest request(url);
    for (const auto& [name, value] : options.headers) {
        request.setRawHeader(name, value);
    }
    auto timedOut = std::make_shared<TimeoutFlag>();
    Scheduler::TimerId timeout = 0;
    if (options.connectTimeoutMs > 0) {
        std::weak_ptr<State> weak = st;
        timeout = st->scheduler->singleShot(options.connectTimeoutMs, [weak, timedOut] {
            timedOut->fired = true;
            if (auto s = weak.lock()) {
                s->abortSocket();
            }
        });
    }
    if (options.maxIncomingMessageBytes > 0) {
        const auto cap = static_cast<quint64>(options.maxIncomingMessageBytes);
        ws->setMaxAllowedIncomingMessageSize(cap);
        // One frame can never be larger than the message it carries.
        ws->setMaxAllowedIncomingFrameSize(std::min(cap, ws->maxAllowedIncomingFrameSize()));
    }
    ws->open(request);
    while (ws->state() != QAbstractSocket::ConnectedState && ws->state() != QAbstractSocket::UnconnectedState) {
        co_await qCoro(ws, &QWebSocket::stateChanged);
    }
    if (!st->schedulerAlive) {
        // The runtime ended while the attempt was settling: nothing of it is
        // left to touch, and the socket is not kept.
        ws->abort();
        throw WebSocketError("websocket attempt outlived its runtime");
    }
    if (!timedOut->fired) {
        st->cancelTimer(timeout);
    }
    if (timedOut->fired) {
        throw WebSocketError(
            QStringLiteral("websocket connect timed out after %1 ms").arg(options.connectTimeoutMs).toStdString());
    }
    if (ws->state() != QAbstractSocket::ConnectedState) {
        throw WebSocketError(QStringLiteral("websocket handshake failed: %1").arg(ws->errorString()).toStdString());
    }
    st->opened = true;
    if (options.pingIntervalMs > 0) {
        std::weak_ptr<State> weak = st;
        st->pingTimer = st->scheduler->periodic(options.pingIntervalMs, [weak] {
            auto s = weak.lock();
            if (!s) {
                return;
            }
            if (s->pongOwed) {
                // No answer to the last ping: the connection is dead.
                s->stopPing();
                s->abortSocket();
                return;
            }
            s->pongOwed = true;
            s->socket->ping();
        });
    }
}

bool ResilientWebSocket::isOpen() const
{
    return _state->socket->state() == QAbstractSocket::ConnectedState;
}

bool ResilientWebSocket::sendText(const QString& text)
{
    QWebSocket* ws = _state->socket.get();
    if (ws->state() == QAbstractSocket::ConnectedState && ws->sendTextMessage(text) > 0) {
        return true;
    }
    // A socket that cannot carry frames is closed, not just forgotten.
    _state->abortSocket();
    return false;
}

QCoro::Task<void> ResilientWebSocket::close(int64_t timeoutMs)
{
    std::shared_ptr<State> st = _state;
    QWebSocket* ws = st->socket.get();
    st->stopPing();
    if (ws->state() == QAbstractSocket::UnconnectedState) {
        co_return;
    }
    if (!st->schedulerAlive) {
        st->abortSocket();
        co_return;
    }
    st->closeAsked = true;
    auto timedOut = std::make_shared<TimeoutFlag>();
    std::weak_ptr<State> weak = st;
    Scheduler::TimerId timer = st->scheduler->singleShot(timeoutMs, [weak, timedOut] {
        timedOut->fired = true;
        if (auto s = weak.lock()) {
            s->abortSocket();
        }
    });
    ws->close();
    while (ws->state() != QAbstractSocket::UnconnectedState) {
        co_await qCoro(ws, &QWebSocket::stateChanged);
    }
    if (!timedOut->fired) {
        st->cancelTimer(timer);
    }
}

void ResilientWebSocket::abort()
{
    _state->stopPing();
    _state->abortSocket();
}

namespace {

// Qt 6.4 answers a close code it does not know (1012 "service restart" among
// them) as a protocol error of its own, and the code that came is gone from
// both the code and the reason it keeps.
bool qtReplacedThePeersCode(const QWebSocket& ws)
{
    return ws.closeCode() == QWebSocketProtocol::CloseCodeProtocolError
        && ws.closeReason().startsWith(QLatin1String("Invalid close code"));
}

} // namespace

std::optional<int> ResilientWebSocket::closeCode() const
{
    const State& st = *_state;
    if (!st.opened || st.socket->state() != QAbstractSocket::UnconnectedState) {
        return std::nullopt;
    }
    if (!st.peerCloseFrame && !st.closeAsked) {
        // Qt reports a normal close for a connection that ended without any
        // close frame; by the protocol's own numbering that is 1006.
        return kAbnormalClosure;
    }
    if (st.peerCloseFrame && qtReplacedThePeersCode(*st.socket)) {
        return std::nullopt;
    }
    return static_cast<int>(st.socket->closeCode());
}

QString ResilientWebSocket::closeReason() const
{
    const State& st = *_state;
    if (st.peerCloseFrame && qtReplacedThePeersCode(*st.socket)) {
        return QStringLiteral("peer close code unknown to Qt");
    }
    return st.socket->closeReason();
}

} // namespace quorvell
