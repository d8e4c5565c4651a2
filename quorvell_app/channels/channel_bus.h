#pragma once

#include "channels/channel_value.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

// The two ends of every named channel: the host program's bridges and the
// application logic. A method call goes from one side to the handler that
// the other side installed on the same channel name.
enum class ChannelSide { host, logic };

struct ChannelError {
    QString code;
    std::optional<QString> message;
    ChannelValue details;
    bool operator==(const ChannelError& other) const
    {
        return code == other.code && message == other.message && details == other.details;
    }
};

// What the caller of a method gets. `noHandler` (nobody installed a handler
// on the channel) is apart from `notImplemented` (a handler exists and does
// not know the method): callers branch on the difference.
struct ChannelResult {
    enum class Kind { success, error, notImplemented, noHandler };
    Kind kind = Kind::noHandler;
    ChannelValue value;
    ChannelError error;

    bool isSuccess() const { return kind == Kind::success; }
    bool isError() const { return kind == Kind::error; }
    bool isNotImplemented() const { return kind == Kind::notImplemented; }
    bool isNoHandler() const { return kind == Kind::noHandler; }

    static ChannelResult success(ChannelValue value = {}) { return {Kind::success, std::move(value), {}}; }
    static ChannelResult failure(ChannelError error) { return {Kind::error, {}, std::move(error)}; }
    static ChannelResult notImplemented() { return {Kind::notImplemented, {}, {}}; }
    static ChannelResult noHandler() { return {Kind::noHandler, {}, {}}; }
};

struct MethodCall {
    QString method;
    ChannelValue arguments;
    // The arguments map, or an empty map when the arguments are not a map.
    const ChannelMap& args() const;
};

class ChannelBus;

// The one-shot reply function a method handler gets. Copies share one
// answer: the first answer counts, later ones are ignored. Any thread may
// answer; the caller always resumes on the bus's thread, on a later turn of
// its event loop. A handler that lets every copy go without answering
// answers none (an empty success).
class ReplySink {
public:
    ReplySink() = default;
    void success(ChannelValue value = {}) const { send(ChannelResult::success(std::move(value))); }
    void error(QString code, std::optional<QString> message = std::nullopt, ChannelValue details = {}) const
    {
        send(ChannelResult::failure({std::move(code), std::move(message), std::move(details)}));
    }
    void notImplemented() const { send(ChannelResult::notImplemented()); }
    void send(ChannelResult result) const;
    bool answered() const;

    struct State;

private:
    friend class ChannelBus;
    explicit ReplySink(std::shared_ptr<State> state)
        : _state(std::move(state))
    {
    }
    std::shared_ptr<State> _state;
};

using MethodHandler = std::function<void(const MethodCall& call, ReplySink reply)>;

// Where an event channel's handler sends its events while someone listens.
// Inert after the last listener cancelled (a later listen hands out a new
// sink). Use on the bus's thread.
class EventSink {
public:
    EventSink() = default;
    void success(ChannelValue event) const;
    void error(QString code, std::optional<QString> message = std::nullopt, ChannelValue details = {}) const;
    void endOfStream() const;
    bool isActive() const;

private:
    friend class ChannelBus;
    EventSink(QPointer<ChannelBus> bus, QString channel, uint64_t generation)
        : _bus(std::move(bus))
        , _channel(std::move(channel))
        , _generation(generation)
    {
    }
    QPointer<ChannelBus> _bus;
    QString _channel;
    uint64_t _generation = 0;
};

// The host side of an event channel. onListen runs when the first listener
// arrives, onCancel when the last one leaves; either may answer an error.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual std::optional<ChannelError> onListen(const ChannelValue& arguments, EventSink sink) = 0;
    virtual std::optional<ChannelError> onCancel(const ChannelValue& arguments) = 0;
};

struct ChannelEvent {
    enum class Kind { value, error, endOfStream, noHandler };
    Kind kind = Kind::value;
    ChannelValue value;
    ChannelError error;
};

// Stops its listener when cancelled or destroyed. Move-only.
class EventSubscription {
public:
    EventSubscription() = default;
    ~EventSubscription() { cancel(); }
    EventSubscription(EventSubscription&& other) noexcept;
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;
    void cancel();
    bool isActive() const { return _bus && _id != 0; }

private:
    friend class ChannelBus;
    EventSubscription(QPointer<ChannelBus> bus, QString channel, uint64_t id)
        : _bus(std::move(bus))
        , _channel(std::move(channel))
        , _id(id)
    {
    }
    QPointer<ChannelBus> _bus;
    QString _channel;
    uint64_t _id = 0;
};

// In-process named channels between the host program and the application
// logic: method channels (either side calls the other side's handler) and
// event channels (the host streams events to listeners of the logic).
// Values pass as they are, without serialisation. Every delivery is queued:
// a handler never runs inside invokeMethod(), a reply never resumes its
// caller inside the handler, and an event never reaches a listener inside
// the sink call, so no code is entered again from below itself. Lives on the
// interface thread; one per runtime.
class ChannelBus : public QObject {
    Q_OBJECT
public:
    explicit ChannelBus(QObject* parent = nullptr);
    ~ChannelBus() override;

    // Installs (or, with an empty handler, removes) the handler that `side`
    // answers calls of `channel` with.
    void setMethodHandler(ChannelSide side, const QString& channel, MethodHandler handler);
    bool hasMethodHandler(ChannelSide side, const QString& channel) const;
    // The channels `side` has handlers on, in the order they were first installed.
    QStringList methodChannels(ChannelSide side) const;

    // Calls `method` on the handler that `target` installed on `channel`.
    QCoro::Task<ChannelResult> invokeMethod(
        ChannelSide target, QString channel, QString method, ChannelValue arguments = {});
    // The same without waiting for the answer (the host's callbacks).
    void send(ChannelSide target, const QString& channel, const QString& method, ChannelValue arguments = {});

    // Installs (or, with nullptr, removes) the host's handler of an event channel.
    void setStreamHandler(const QString& channel, StreamHandler* handler);
    bool hasStreamHandler(const QString& channel) const;
    QStringList eventChannels() const;
    // Listens to an event channel (a broadcast: every listener gets every
    // event sent after it started listening). Without a stream handler the
    // listener gets one noHandler event and nothing more.
    EventSubscription listen(
        const QString& channel, std::function<void(const ChannelEvent&)> onEvent, ChannelValue arguments = {});
    int listenerCount(const QString& channel) const;

private:
    friend class ReplySink;
    friend class EventSink;
    friend class EventSubscription;

    struct CallState;
    struct CallAwaiter;
    struct Stream {
        StreamHandler* handler = nullptr;
        std::map<uint64_t, std::function<void(const ChannelEvent&)>> listeners;
        bool listening = false; // onListen ran and onCancel has not
        uint64_t generation = 0; // sinks of older generations are inert
    };

    void _post(std::function<void()> fn);
    void _dispatch(
        ChannelSide target, const QString& channel, const MethodCall& call, std::shared_ptr<CallState> state);
    void _emit(const QString& channel, uint64_t generation, const ChannelEvent& event);
    void _unlisten(const QString& channel, uint64_t id);
    bool _sinkActive(const QString& channel, uint64_t generation) const;

    std::map<QString, MethodHandler> _handlers[2];
    QStringList _order[2];
    std::map<QString, Stream> _streams;
    QStringList _streamOrder;
    uint64_t _nextListener = 1;
};

} // namespace quorvell
