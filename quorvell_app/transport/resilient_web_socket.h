#pragma once

// A WebSocket to one of the application's servers. Opening is bounded by a
// connect time-out and a keep-alive ping runs on the runtime's scheduler, so
// both follow virtual time in tests. A send that fails closes the socket:
// a socket that cannot carry frames is never left half open.

#include "transport/http_message.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QWebSocket;

namespace quorvell {

class Scheduler;

class WebSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ResilientWebSocket {
public:
    struct Options {
        int64_t connectTimeoutMs = 0; // 0: none
        int64_t pingIntervalMs = 0; // 0: no keep-alive ping
        HttpHeaders headers; // extra handshake headers
        // Largest incoming message accepted; a larger one closes the socket
        // (close code 1009). 0: Qt's own limit.
        qint64 maxIncomingMessageBytes = 0;
    };

    explicit ResilientWebSocket(Scheduler& scheduler);
    ~ResilientWebSocket();
    ResilientWebSocket(const ResilientWebSocket&) = delete;
    ResilientWebSocket& operator=(const ResilientWebSocket&) = delete;

    // Completes when the handshake is done; throws WebSocketError when it
    // fails or the connect time-out passes (the attempt is then aborted).
    QCoro::Task<void> open(QUrl url, Options options);

    // Text frames as they arrive; binary frames are not delivered.
    std::function<void(const QString&)> onText;
    // Once, when an open socket ends, whichever side ended it.
    std::function<void()> onDone;

    bool isOpen() const;
    // False when the frame could not be handed over; the socket is then closed.
    bool sendText(const QString& text);
    // Closes with a normal close frame; waits at most timeoutMs for the end.
    QCoro::Task<void> close(int64_t timeoutMs = 2000);
    // Drops the connection at once, without a close handshake.
    void abort();

    // A connection that ended without a close frame.
    static constexpr int kAbnormalClosure = 1006;

    // How the socket ended, once it has (none before): the code of the
    // peer's close frame as it came, this side's own code when it closed
    // first, 1006 when no close frame was exchanged. None as well when the
    // peer sent a code Qt does not accept (1012 and the others from 1012 to
    // 2999): Qt keeps only a protocol error of its own, never the code.
    std::optional<int> closeCode() const;
    QString closeReason() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

} // namespace quorvell
